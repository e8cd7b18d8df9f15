-- Wireshark dissector for ZAVIK datagrams on UDP ports 13563 (to the server)
-- and 13564 (to the client).
--   wireshark -X lua_script:tools/zavik.lua capture.pcap
--   tshark -X lua_script:tools/zavik.lua -r capture.pcap
-- or copy this file into Wireshark's personal Lua plugins folder.
--
-- A datagram is one PDU: a 15-byte header, little-endian, then the payload.
-- The Info column names its direction and kind, both modes' (SYN, SYN-ACK,
-- ACK, CONN-ACK where it can tell, DATA, FIN, FIN-ACK, RST, and OTHER for
-- flags no side sends), with its numbers unsigned; copies and resends carry
-- Wireshark's expert information.
--
-- Several messages in flight (session mode's window=N) look on the wire as
-- one does: how an ACK acknowledges is in the peers' options (arq), not in
-- the header.  Tell it with the preference zavik.arq (Edit > Preferences >
-- Protocols > ZAVIK, or -o zavik.arq:go-back-n): "go-back-n" names each data
-- ACK cumulative (every message numbered before ack_num), "selective-repeat"
-- selective (the one numbered ack_num - 1), and zavik.seq_bits the bits of
-- the numbers (seq_bits, 32 unless told).  A window's message is sent once:
-- a repeat of its number is a resend.  Unset ("none"), nothing changes.

local zavik = Proto("zavik", "ZAVIK transport")

local f = {
    source_port = ProtoField.uint16("zavik.srcport", "Source Port", base.DEC),
    dest_port = ProtoField.uint16("zavik.dstport", "Destination Port", base.DEC),
    seq_num = ProtoField.uint32("zavik.seq", "Sequence Number", base.DEC),
    ack_num = ProtoField.uint32("zavik.ack", "Acknowledgment Number", base.DEC),
    syn = ProtoField.uint8("zavik.flags.syn", "SYN Flag", base.DEC),
    ack = ProtoField.uint8("zavik.flags.ack", "ACK Flag", base.DEC),
    fin = ProtoField.uint8("zavik.flags.fin", "FIN Flag", base.DEC),
    flags = ProtoField.string("zavik.flags", "Flags"),
    payload_size = ProtoField.uint32("zavik.len", "Payload Size", base.DEC),
    payload = ProtoField.bytes("zavik.payload", "Payload"),
    text = ProtoField.string("zavik.text", "Payload Text"),
    summary = ProtoField.string("zavik.summary", "Summary"),
    kind = ProtoField.string("zavik.kind", "Kind"),
    direction = ProtoField.string("zavik.direction", "Direction"),
    ack_kind = ProtoField.string("zavik.ack_kind", "ACK Kind"),
    acknowledged = ProtoField.uint32("zavik.acknowledged", "Acknowledged Number", base.DEC, nil, nil,
        "ack_num - 1 modulo 2^seq_bits: the message a selective ACK acknowledges, the last a cumulative one does"),
}
zavik.fields = { f.source_port, f.dest_port, f.seq_num, f.ack_num, f.syn, f.ack, f.fin, f.flags,
                 f.payload_size, f.payload, f.text, f.summary, f.kind, f.direction, f.ack_kind, f.acknowledged }

local arq_none, arq_go_back_n, arq_selective = 0, 1, 2
zavik.prefs.arq = Pref.enum("ACKs of several messages in flight (arq)", arq_none,
    "How the peers' window acknowledges (their arq option, which the wire does not show)", {
        { "none", "Not told: one message in flight", arq_none },
        { "go-back-n", "Go-back-N: cumulative ACKs, every message before ack_num", arq_go_back_n },
        { "selective-repeat", "Selective repeat: selective ACKs, the message ack_num - 1", arq_selective },
    }, false)
zavik.prefs.seq_bits = Pref.uint("Bits of the numbers (seq_bits)", 32,
    "The window's numbers run modulo 2^seq_bits (2 to 32; the peers' seq_bits option)")

-- The number before n, modulo 2^seq_bits.
local function number_before(n)
    local bits = math.max(2, math.min(32, zavik.prefs.seq_bits))
    return math.floor((n - 1) % (2 ^ bits))
end

local header_size = 15

local no_number = 0xFFFFFFFF

-- The default mode's counters are 8-bit, sign-extended into 32 bits, and a
-- PDU that carries no number says 4294967295: the chart's label (the summary
-- field) reads that one as -1; session mode's numbers are 32-bit and every
-- other value is shown as it is, unsigned.
local function counter(value)
    if value == no_number then return -1 end
    return value
end

local function flag_names(syn, ack, fin)
    local names = {}
    if syn ~= 0 then names[#names + 1] = syn == 1 and "SYN" or ("SYN=" .. syn) end
    if ack ~= 0 then names[#names + 1] = ack == 1 and "ACK" or ("ACK=" .. ack) end
    if fin ~= 0 then names[#names + 1] = fin == 1 and "FIN" or ("FIN=" .. fin) end
    if #names == 0 then return "none" end
    return table.concat(names, ", ")
end

-- The kind, from the three flag bytes together, as the codec names it (in
-- capitals) and the event log writes it: any other combination, all three
-- set or a flag byte other than 0 and 1, is OTHER.
local kinds = {
    ["1 0 0"] = "SYN", ["1 1 0"] = "SYN-ACK", ["0 1 0"] = "ACK", ["0 0 0"] = "DATA",
    ["0 0 1"] = "FIN", ["0 1 1"] = "FIN-ACK", ["1 0 1"] = "RST",
}
local function kind_of(syn, ack, fin)
    return kinds[syn .. " " .. ack .. " " .. fin] or "OTHER"
end

local function summary(kind, syn, ack, fin, seq, acknum, length, ack_kind)
    if kind == "SYN" or kind == "SYN-ACK" then return kind end
    if kind == "ACK" and ack_kind then return "ACK ack=" .. counter(acknum) .. " " .. ack_kind end
    if kind == "ACK" or kind == "CONN-ACK" then return "ACK ack=" .. counter(acknum) end
    if kind == "DATA" then return string.format("DATA seq=%d len=%d", counter(seq), length) end
    if kind == "FIN" then return "FIN seq=" .. counter(seq) end
    if kind == "FIN-ACK" then return "FIN-ACK ack=" .. counter(acknum) end
    if kind == "RST" then return "RST ack=" .. counter(acknum) end
    return string.format("OTHER syn=%d ack=%d fin=%d", syn, ack, fin)
end

-- What the Info column says: the direction, the kind and its numbers, unsigned;
-- a window's data ACK, its kind and the number it acknowledges (up to, or of).
local function info(direction, kind, seq, acknum, length, note, flags, ack_kind)
    local numbers = {
        ["SYN"] = "seq=" .. seq, ["SYN-ACK"] = "seq=" .. seq .. " ack=" .. acknum,
        ["ACK"] = "ack=" .. acknum, ["CONN-ACK"] = "ack=" .. acknum,
        ["DATA"] = "seq=" .. seq .. " len=" .. length, ["FIN"] = "seq=" .. seq,
        ["FIN-ACK"] = "ack=" .. acknum, ["RST"] = "ack=" .. acknum,
    }
    local text = direction .. " " .. kind .. " " .. (numbers[kind] or ("flags " .. flags))
    if ack_kind == "cumulative" then text = text .. " cumulative, up to " .. number_before(acknum) end
    if ack_kind == "selective" then text = text .. " selective, of " .. number_before(acknum) end
    if note then text = text .. " [" .. note .. "]" end
    return text
end

local expert_copy = ProtoExpert.new("zavik.copy", "Second copy: the same datagram sent at once",
    expert.group.SEQUENCE, expert.severity.NOTE)
local expert_resend = ProtoExpert.new("zavik.resend", "Resend: the same datagram again after a period without an answer",
    expert.group.SEQUENCE, expert.severity.WARN)
local expert_repeat = ProtoExpert.new("zavik.repeat", "Repeated answer: the same answer to a copy or a resend",
    expert.group.SEQUENCE, expert.severity.NOTE)
zavik.experts = { expert_copy, expert_resend, expert_repeat }

-- The kinds a sender sends in copies and resends; the others are answers.
local sent_in_copies = { SYN = true, ["SYN-ACK"] = true, DATA = true, FIN = true }

-- What the frames before it tell of a frame, worked out on the first pass in
-- capture order and kept for later ones: whether it is the connection ACK
-- (the client's ACK that carries no number in the default mode, or that
-- answers the SYN-ACK's number in session mode), and whether it repeats its
-- sender's last new datagram of its kind, at once (a copy) or a period later.
local copy_window = 0.5
local seen = {}       -- frame number -> { kind, note }
local last_new = {}   -- sender .. kind -> { bytes, time }
local syn_ack_seq = nil

function zavik.init()
    seen, last_new, syn_ack_seq = {}, {}, nil
end

local function first_look(pinfo, buffer, to_server, kind, seq, acknum)
    if kind == "SYN-ACK" and seq ~= no_number then syn_ack_seq = seq end
    -- The SYN-ACK's number + 1, modulo 2^seq_bits (2^32 unless told).
    local connection_ack = acknum == no_number or (syn_ack_seq ~= nil and acknum == number_before(syn_ack_seq + 2))
    if kind == "ACK" and to_server and connection_ack then
        kind = "CONN-ACK"
    end
    -- A window's messages are in flight together: a DATA repeats the last of its number.
    local window = zavik.prefs.arq ~= arq_none
    local key = (to_server and "client " or "server ") .. kind .. ((window and kind == "DATA") and (" " .. seq) or "")
    local bytes, now = buffer:bytes():tohex(), pinfo.abs_ts
    local previous, note = last_new[key], nil
    if previous ~= nil and previous.bytes == bytes then
        if not sent_in_copies[kind] then
            note = "repeated"
        elseif window and kind == "DATA" then
            note = "resend"  -- a window sends each message once: no second copy
        else
            note = (now - previous.time < copy_window) and "copy" or "resend"
        end
    end
    last_new[key] = { bytes = bytes, time = now }
    return { kind = kind, note = note }
end

function zavik.dissector(buffer, pinfo, tree)
    if buffer:len() < header_size then return 0 end
    local syn, ack, fin = buffer(12, 1):uint(), buffer(13, 1):uint(), buffer(14, 1):uint()
    local seq, acknum = buffer(4, 4):le_uint(), buffer(8, 4):le_uint()
    local length = buffer:len() - header_size
    local to_server = pinfo.dst_port == 13563
    local known = seen[pinfo.number]
    if known == nil then
        known = first_look(pinfo, buffer, to_server, kind_of(syn, ack, fin), seq, acknum)
        if not pinfo.visited then seen[pinfo.number] = known end
    end
    local kind, note = known.kind, known.note
    local ack_kind = nil
    if kind == "ACK" and zavik.prefs.arq == arq_go_back_n then ack_kind = "cumulative" end
    if kind == "ACK" and zavik.prefs.arq == arq_selective then ack_kind = "selective" end
    local text = summary(kind, syn, ack, fin, seq, acknum, length, ack_kind)
    local direction = to_server and "client \226\134\146 server" or "server \226\134\146 client"

    pinfo.cols.protocol = "ZAVIK"
    pinfo.cols.info = info(direction, kind, seq, acknum, length,
        note == "copy" and "second copy" or note, flag_names(syn, ack, fin), ack_kind)
    local root = tree:add(zavik, buffer(), "ZAVIK, " .. direction .. ", " .. kind)
    root:add_le(f.source_port, buffer(0, 2))
    root:add_le(f.dest_port, buffer(2, 2))
    local seq_item = root:add_le(f.seq_num, buffer(4, 4))
    if seq == no_number then seq_item:append_text(" (none)") end
    local ack_item = root:add_le(f.ack_num, buffer(8, 4))
    if acknum == no_number then ack_item:append_text(" (none)") end
    local flags = root:add(f.flags, buffer(12, 3), flag_names(syn, ack, fin))
    flags:add(f.syn, buffer(12, 1))
    flags:add(f.ack, buffer(13, 1))
    flags:add(f.fin, buffer(14, 1))
    root:add(f.kind, kind):set_generated()
    root:add(f.direction, to_server and "client to server" or "server to client"):set_generated()
    root:add(f.payload_size, length):set_generated()
    if ack_kind then
        root:add(f.ack_kind, ack_kind):set_generated()
        root:add(f.acknowledged, number_before(acknum)):set_generated()
    end
    if length > 0 then
        local payload = buffer(header_size, length)
        root:add(f.payload, payload)
        -- The text up to the first NUL, or the whole payload: a peer's need not end in one.
        local shown = payload:string()
        local nul = shown:find("\0", 1, true)
        if nul then shown = shown:sub(1, nul - 1) end
        root:add(f.text, payload, shown)
    end
    root:add(f.summary, text):set_generated()
    if note == "copy" then root:add_proto_expert_info(expert_copy) end
    if note == "resend" then root:add_proto_expert_info(expert_resend) end
    if note == "repeated" then root:add_proto_expert_info(expert_repeat) end
    return buffer:len()
end

local udp_ports = DissectorTable.get("udp.port")
udp_ports:add(13563, zavik)
udp_ports:add(13564, zavik)
