# Sourced by bash scripts: captures the ZAVIK UDP ports on the loopback
# interface with tshark (needs root).
#   start_loopback_capture FILE WORKDIR [FORMAT]  # returns once tshark really captures
#       FORMAT: a tshark -F file type, pcap unless given; "default" for
#       tshark's own choice (pcapng with nanosecond timestamps)
#   stop_loopback_capture                      # ends it and waits for the file
# tshark says "Capturing" before it captures, so the start waits until a probe
# sent to port 13565 (no ZAVIK port, ignored by the dissector and the chart)
# shows in tshark's live output.

start_loopback_capture() {
    local file=$1 work=$2 format=${3:-pcap}
    local format_option=(-F "$format")
    [ "$format" = default ] && format_option=()
    tshark -l -P -i lo "${format_option[@]}" -w "$file" -f "udp port 13563 or udp port 13564 or udp port 13565" \
        >"$work/capture-live.txt" 2>"$work/capture.err" &
    loopback_capture_pid=$!
    for _ in $(seq 100); do
        echo probe >/dev/udp/127.0.0.1/13565 2>/dev/null || true
        grep -q 13565 "$work/capture-live.txt" && return 0
        sleep 0.1
    done
    return 1
}

stop_loopback_capture() {
    sleep 0.3  # the last replies
    kill -INT "$loopback_capture_pid" 2>/dev/null || true
    wait "$loopback_capture_pid" 2>/dev/null || true
}
