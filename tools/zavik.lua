-- Wireshark dissector for ZAVIK datagrams on UDP ports 13563 (to the server)
-- and 13564 (to the client).
--   wireshark -X lua_script:tools/zavik.lua capture.pcap
--   tshark -X lua_script:tools/zavik.lua -r capture.pcap
-- or copy this file into Wireshark's personal Lua plugins folder.
--
-- A datagram is one PDU: a 15-byte header, little-endian, then the payload.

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
}
zavik.fields = { f.source_port, f.dest_port, f.seq_num, f.ack_num, f.syn, f.ack, f.fin, f.flags,
                 f.payload_size, f.payload, f.text, f.summary }

local header_size = 15

-- Sequence numbers are signed 8-bit counters sign-extended into 32 bits:
-- 4294967295 reads as -1.
local function counter(value)
    if value >= 0x80000000 then return value - 0x100000000 end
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

local function summary(syn, ack, seq, acknum, length)
    if syn == 1 and ack == 1 then return "SYN-ACK" end
    if syn == 1 then return "SYN" end
    if ack == 1 then return "ACK ack=" .. counter(acknum) end
    if syn == 0 and ack == 0 then return string.format("DATA seq=%d len=%d", counter(seq), length) end
    return "MALFORMED flags " .. flag_names(syn, ack, 0)
end

function zavik.dissector(buffer, pinfo, tree)
    if buffer:len() < header_size then return 0 end
    local syn, ack, fin = buffer(12, 1):uint(), buffer(13, 1):uint(), buffer(14, 1):uint()
    local seq, acknum = buffer(4, 4):le_uint(), buffer(8, 4):le_uint()
    local length = buffer:len() - header_size
    local text = summary(syn, ack, seq, acknum, length)

    pinfo.cols.protocol = "ZAVIK"
    pinfo.cols.info = text
    local root = tree:add(zavik, buffer(), "ZAVIK, " .. text)
    root:add_le(f.source_port, buffer(0, 2))
    root:add_le(f.dest_port, buffer(2, 2))
    root:add_le(f.seq_num, buffer(4, 4)):append_text(" (" .. counter(seq) .. ")")
    root:add_le(f.ack_num, buffer(8, 4)):append_text(" (" .. counter(acknum) .. ")")
    local flags = root:add(f.flags, buffer(12, 3), flag_names(syn, ack, fin))
    flags:add(f.syn, buffer(12, 1))
    flags:add(f.ack, buffer(13, 1))
    flags:add(f.fin, buffer(14, 1))
    root:add(f.payload_size, length):set_generated()
    if length > 0 then
        local payload = buffer(header_size, length)
        root:add(f.payload, payload)
        root:add(f.text, payload, payload:stringz())
    end
    root:add(f.summary, text):set_generated()
    return buffer:len()
end

local udp_ports = DissectorTable.get("udp.port")
udp_ports:add(13563, zavik)
udp_ports:add(13564, zavik)
