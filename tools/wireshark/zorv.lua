-- Wireshark dissector for PELU UDP sessions and the ZORV channels they carry.
--
-- Shows the 9-byte session header of every datagram (plain version 1 and
-- secure version 2: handshake messages, and of a record what stays in the
-- clear, its counter), and the ZORV packet inside a plain DATA datagram (and
-- each inside a plain BUNDLE):
-- type, version, payload length, sequence number, Tick, which frame each
-- acknowledgement answers, and the FIN / FIN_ACK / QUIT close.
-- Expert warnings mark what a receiver would drop.
--
-- Install by hand: copy this file into the personal plugin folder
-- (~/.local/lib/wireshark/plugins/, see Help > About > Folders), or load it
-- once: tshark -X lua_script:zorv.lua -r capture.pcap
-- The Debian package puts it into /usr/lib/x86_64-linux-gnu/wireshark/plugins/.
--
-- Which datagrams: UDP port 40000 (the port of the captures that the loopback
-- link writes; change it under Preferences > Protocols > PELU, or with
-- -o pelu.udp_port:9000), plus any UDP datagram that starts like a session
-- datagram (magic 0x50 0x55, a known version and type), on any port.
-- Also the introducer's datagrams (magic 0x50 0x49, docs/introducer.md):
-- REGISTER, WAITING, PEER with the endpoints it reports, BUSY.

local pelu = Proto("pelu", "PELU UDP session")
local zorv = Proto("zorv", "ZORV channel packet")

-- Session header -------------------------------------------------------------

local plain_types = {
    [1] = "HELLO", [2] = "HELLO_ACK", [3] = "DATA", [4] = "KEEPALIVE",
    [5] = "KEEPALIVE_ACK", [6] = "BYE", [11] = "BUNDLE", [12] = "FEATURES", [16] = "PROBE",
    [254] = "FULL", [255] = "VERSION",
}
local secure_types = {
    [1] = "INIT", [2] = "RETRY", [3] = "DATA", [4] = "KEEPALIVE", [5] = "KEEPALIVE_ACK",
    [6] = "BYE", [7] = "RESPONSE", [8] = "FINISH", [9] = "CONFIRM", [10] = "REJECT",
    [11] = "BUNDLE", [12] = "FEATURES", [16] = "PROBE", [254] = "FULL", [255] = "VERSION",
}
local SESSION_HEADER = 9
local MAX_SESSION_PAYLOAD = 1400
local RECORD_COUNTER = 8
local RECORD_TAG = 16
local TYPE = { DATA = 3, BUNDLE = 11, FEATURES = 12 }
local BUNDLE_ITEM_HEADER = 3  -- channel, length (2)

local pf = {
    magic = ProtoField.uint16("pelu.magic", "Magic", base.HEX),
    version = ProtoField.uint8("pelu.version", "Version", base.DEC,
        { [1] = "plain", [2] = "secure" }),
    type = ProtoField.uint8("pelu.type", "Type", base.DEC),
    msg = ProtoField.string("pelu.msg", "Message"),
    channel = ProtoField.uint8("pelu.channel", "Channel", base.DEC),
    token = ProtoField.uint32("pelu.token", "Session token", base.HEX),
    body = ProtoField.bytes("pelu.body", "Body"),
    keepalive_seq = ProtoField.uint32("pelu.keepalive_seq", "Keepalive sequence", base.DEC),
    cookie = ProtoField.bytes("pelu.cookie", "Cookie"),
    noise_len = ProtoField.uint16("pelu.noise_len", "Noise message length", base.DEC),
    noise = ProtoField.bytes("pelu.noise", "Noise handshake message"),
    padding = ProtoField.bytes("pelu.padding", "Padding"),
    counter = ProtoField.uint64("pelu.record.counter", "Record counter", base.DEC),
    ciphertext = ProtoField.bytes("pelu.record.ciphertext", "Ciphertext"),
    tag = ProtoField.bytes("pelu.record.tag", "Tag"),
    probe_nonce = ProtoField.uint64("pelu.probe_nonce", "Rendezvous nonce", base.HEX),
    item = ProtoField.none("pelu.bundle.item", "Bundled datagram"),
    item_channel = ProtoField.uint8("pelu.bundle.channel", "Channel", base.DEC),
    item_len = ProtoField.uint16("pelu.bundle.len", "Length", base.DEC),
    features = ProtoField.uint8("pelu.features", "Features", base.HEX),
    takes_bundles = ProtoField.bool("pelu.features.bundle", "Takes BUNDLE", 8, nil, 0x01),
    replay_of = ProtoField.framenum("pelu.record.replay_of", "Same counter as in frame",
        base.NONE, frametype.DUP_ACK),
}
pelu.fields = {
    pf.magic, pf.version, pf.type, pf.msg, pf.channel, pf.token, pf.body, pf.keepalive_seq,
    pf.cookie, pf.noise_len, pf.noise, pf.padding, pf.counter, pf.ciphertext, pf.tag,
    pf.replay_of, pf.probe_nonce, pf.item, pf.item_channel, pf.item_len, pf.features,
    pf.takes_bundles,
}

-- What a receiver drops is a warning; notes only point things out.
local function drop_warning(abbr, text)
    return ProtoExpert.new(abbr, text .. ": dropped", expert.group.MALFORMED, expert.severity.WARN)
end
local function note(abbr, text, group)
    return ProtoExpert.new(abbr, text, group, expert.severity.NOTE)
end
-- A list of experts for Proto.experts, from a table of them.
local function values(t)
    local list = {}
    for _, v in pairs(t) do list[#list + 1] = v end
    return list
end

local pe = {
    short = drop_warning("pelu.short", "Shorter than the 9-byte header"),
    magic = drop_warning("pelu.bad_magic", "Wrong magic"),
    version = drop_warning("pelu.bad_version", "Unknown version"),
    type = drop_warning("pelu.bad_type", "Unknown type"),
    token = drop_warning("pelu.zero_token", "Token 0"),
    channel = drop_warning("pelu.control_channel", "Control message with a non-zero channel"),
    size = drop_warning("pelu.bad_size", "Wrong size for this type"),
    replay = ProtoExpert.new("pelu.replay", "Record counter seen before: dropped as a replay",
        expert.group.SEQUENCE, expert.severity.WARN),
}
pelu.experts = values(pe)

pelu.prefs.udp_port = Pref.uint("UDP port", 40000,
    "UDP port of PELU sessions (the loopback link's captures use 40000; 0: none). " ..
    "Datagrams that look like session datagrams are found on any port anyway.")
pelu.prefs.heuristic = Pref.bool("Find sessions on any port", true,
    "Take every UDP datagram that starts like a session datagram")

-- ZORV packet ----------------------------------------------------------------

local ZORV_MAGIC = 0xF1C2975A
local ZORV_HEADER = 20
local ZORV_MAX_DATA = 1280
local ZORV_PACKET_BUF = 1400  -- what a receiver reads at most
local MSG = { HEARTBIT = 1, DATA = 2, FIN = 3, QUIT = 4, URGENT_DATA = 16, ACK_OFFSET = 64 }
local zorv_types = {
    [1] = "HEARTBIT", [2] = "DATA", [3] = "FIN", [4] = "QUIT", [16] = "URGENT_DATA",
    [65] = "HEARTBIT_ACK", [66] = "DATA_ACK", [67] = "FIN_ACK", [80] = "URGENT_DATA_ACK",
}
local function is_ack(t) return t == 65 or t == 66 or t == 67 or t == 80 end

local zf = {
    magic = ProtoField.uint32("zorv.magic", "Magic", base.HEX),
    type = ProtoField.uint8("zorv.type", "Message type", base.DEC, zorv_types),
    msg = ProtoField.string("zorv.msg", "Message"),
    version = ProtoField.uint8("zorv.version", "Version", base.DEC),
    len = ProtoField.uint16("zorv.len", "Payload length", base.DEC),
    seq = ProtoField.uint64("zorv.seq", "Sequence number (High << 32 | Low)", base.DEC),
    seq_low = ProtoField.uint32("zorv.seq.low", "Low word", base.DEC),
    seq_high = ProtoField.uint32("zorv.seq.high", "High word", base.DEC),
    tick = ProtoField.uint8("zorv.tick", "Tick", base.DEC),
    reserved = ProtoField.bytes("zorv.reserved", "Reserved"),
    payload = ProtoField.bytes("zorv.payload", "Payload"),
    ack_to = ProtoField.framenum("zorv.ack_to", "Acknowledges frame", base.NONE, frametype.REQUEST),
    acked_in = ProtoField.framenum("zorv.acked_in", "Acknowledged in frame", base.NONE,
        frametype.ACK),
    retransmission_of = ProtoField.framenum("zorv.retransmission_of",
        "Retransmission of frame", base.NONE, frametype.DUP_ACK),
    peer_fin = ProtoField.framenum("zorv.quit.peer_fin", "After the peer's FIN in frame"),
    fin_ack = ProtoField.framenum("zorv.quit.fin_ack", "After the FIN_ACK in frame"),
}
zorv.fields = {
    zf.magic, zf.type, zf.msg, zf.version, zf.len, zf.seq, zf.seq_low, zf.seq_high, zf.tick,
    zf.reserved, zf.payload, zf.ack_to, zf.acked_in, zf.retransmission_of, zf.peer_fin,
    zf.fin_ack,
}

local ze = {
    short = drop_warning("zorv.short", "Shorter than the 20-byte header"),
    magic = drop_warning("zorv.bad_magic", "Wrong magic"),
    quit_magic = note("zorv.quit_magic", "QUIT with a wrong magic: still acted on",
        expert.group.PROTOCOL),
    len_arrived = drop_warning("zorv.len_exceeds_datagram",
        "Payload length exceeds the bytes that arrived"),
    len_max = drop_warning("zorv.len_exceeds_max", "Payload length above 1280"),
    type = drop_warning("zorv.unknown_type", "Unknown message type"),
    unacked = note("zorv.unanswered_ack", "Acknowledges nothing in this capture",
        expert.group.SEQUENCE),
    retransmission = note("zorv.retransmission", "Retransmission", expert.group.SEQUENCE),
}
zorv.experts = values(ze)

-- State across frames, built on the first pass and read on later ones.
local state

local function reset()
    state = {
        frame = {},    -- frame number | place in it -> what the first pass found about it
        latest = {},   -- key -> latest frame that sent it (data, FIN, heartbeat ...)
        first_ack = {},-- frame -> first frame that acknowledged it
        counters = {}, -- direction .. counter -> first frame with it
    }
end
reset()
pelu.init = reset

local function endpoint(addr, port) return tostring(addr) .. ":" .. port end

-- The two directions of one channel of one session.
local function directions(pinfo, channel, token)
    local src = endpoint(pinfo.src, pinfo.src_port)
    local dst = endpoint(pinfo.dst, pinfo.dst_port)
    local tail = "|" .. channel .. "|" .. token
    return src .. ">" .. dst .. tail, dst .. ">" .. src .. tail
end

-- First-pass bookkeeping of one ZORV packet; returns the frame's record.
-- An acknowledgement echoes the Seq and Tick of what it answers, so it is
-- paired with the latest frame the other way with that type, Seq and Tick
-- (an urgent segment's copies differ in Tick; other retransmissions do not,
-- and the latest copy is taken).
local function track(pinfo, place, channel, token, t, seq, tick)
    local key = pinfo.number .. "|" .. place
    local rec = state.frame[key]
    if rec ~= nil or pinfo.visited then
        return rec or {}
    end
    rec = {}
    state.frame[key] = rec
    local fwd, rev = directions(pinfo, channel, token)
    local seqs = tostring(seq) .. "|" .. tick
    if is_ack(t) then
        local acked = state.latest[rev .. "|" .. (t - MSG.ACK_OFFSET) .. "|" .. seqs]
        rec.ack_to = acked
        if acked ~= nil and state.first_ack[acked] == nil then
            state.first_ack[acked] = pinfo.number
        end
        if t == MSG.FIN + MSG.ACK_OFFSET then
            state.latest[fwd .. "|fin_ack"] = pinfo.number
        end
    elseif t == MSG.QUIT then
        -- The sender has the peer's FIN and the answer to its own.
        rec.peer_fin = state.latest[rev .. "|fin"]
        rec.fin_ack = state.latest[rev .. "|fin_ack"]
    else
        -- A copy of a segment sent before is a retransmission, whatever its Tick.
        local segment = fwd .. "|sent|" .. t .. "|" .. tostring(seq)
        if (t == MSG.DATA or t == MSG.URGENT_DATA or t == MSG.FIN) and state.latest[segment] then
            rec.retransmission_of = state.latest[segment]
        end
        state.latest[segment] = pinfo.number
        state.latest[fwd .. "|" .. t .. "|" .. seqs] = pinfo.number
        if t == MSG.FIN then
            state.latest[fwd .. "|fin"] = pinfo.number
        end
    end
    return rec
end

-- place tells apart the packets of one frame: the datagrams of an offloaded
-- run, and the items of a BUNDLE.
local function dissect_zorv(buf, pinfo, tree, place, channel, token)
    local n = buf:len()
    local t = tree:add(zorv, buf(), "ZORV channel packet")
    if n < ZORV_HEADER then
        t:add_proto_expert_info(ze.short)
        pinfo.cols.info:append(" · ZORV (short)")
        return
    end
    local magic = buf(0, 4):le_uint()
    local mtype = buf(4, 1):uint()
    local len = buf(6, 2):le_uint()
    local seq = buf(8, 8):le_uint64()
    local name = zorv_types[mtype] or ("type " .. mtype)
    local mi = t:add_le(zf.magic, buf(0, 4))
    t:add(zf.type, buf(4, 1))
    t:add(zf.msg, name):set_generated()
    t:add(zf.version, buf(5, 1))
    local li = t:add_le(zf.len, buf(6, 2))
    local si = t:add_le(zf.seq, buf(8, 8))
    si:add_le(zf.seq_low, buf(8, 4))
    si:add_le(zf.seq_high, buf(12, 4))
    t:add(zf.tick, buf(16, 1))
    t:add(zf.reserved, buf(17, 3))
    t:append_text(", " .. name .. ", Seq " .. tostring(seq) .. ", Len " .. len)

    local info = " · ZORV " .. name
    if mtype == MSG.DATA or mtype == MSG.URGENT_DATA or mtype == 66 or mtype == 80 then
        info = info .. " seq=" .. tostring(seq)
    end
    if len > 0 then info = info .. " len=" .. len end

    local dropped = false
    if magic ~= ZORV_MAGIC then
        if mtype == MSG.QUIT then
            mi:add_proto_expert_info(ze.quit_magic)
        else
            mi:add_proto_expert_info(ze.magic)
            dropped = true
        end
    end
    -- A receiver reads at most 1400 bytes of the datagram.
    local arrived = math.min(n, ZORV_PACKET_BUF) - ZORV_HEADER
    if mtype ~= MSG.QUIT and len > ZORV_MAX_DATA then
        li:add_proto_expert_info(ze.len_max)
        dropped = true
    elseif mtype ~= MSG.QUIT and len > arrived then
        li:add_proto_expert_info(ze.len_arrived)
        dropped = true
    end
    if len > 0 and n > ZORV_HEADER then
        t:add(zf.payload, buf(ZORV_HEADER, math.min(len, n - ZORV_HEADER)))
    end
    if zorv_types[mtype] == nil then
        t:add_proto_expert_info(ze.type)
        dropped = true
    end
    if dropped then
        pinfo.cols.info:append(info .. " [dropped]")
        return
    end

    local rec = track(pinfo, place, channel, token, mtype, seq, buf(16, 1):uint())
    if rec.ack_to then
        t:add(zf.ack_to, rec.ack_to):set_generated()
        info = info .. " (answers #" .. rec.ack_to .. ")"
    elseif is_ack(mtype) then
        t:add_proto_expert_info(ze.unacked)
    end
    local answer = state.first_ack[pinfo.number]
    if answer then
        t:add(zf.acked_in, answer):set_generated()
    end
    if rec.retransmission_of then
        t:add(zf.retransmission_of, rec.retransmission_of):set_generated()
        t:add_proto_expert_info(ze.retransmission)
        info = info .. " [retransmission]"
    end
    if rec.peer_fin then t:add(zf.peer_fin, rec.peer_fin):set_generated() end
    if rec.fin_ack then t:add(zf.fin_ack, rec.fin_ack):set_generated() end
    pinfo.cols.info:append(info)
end

-- Session datagrams ------------------------------------------------------------

-- The size of the whole datagram each secure type must have (DATA: a range).
local secure_sizes = {
    [1] = 256, [2] = 25, [7] = 9 + 96, [8] = 9 + 64, [10] = 9, [254] = 9, [255] = 9,
    [4] = 37, [5] = 37, [6] = 33, [9] = 33, [16] = 17,
}
local plain_body_sizes = { [1] = 0, [2] = 0, [4] = 4, [5] = 4, [6] = 0, [16] = 8, [254] = 0, [255] = 0 }

local function dissect_record(buf, pinfo, tree, mtype)
    local n = buf:len()
    local body = n - SESSION_HEADER
    if body < RECORD_COUNTER + RECORD_TAG then
        return
    end
    local ci = tree:add(pf.counter, buf(SESSION_HEADER, RECORD_COUNTER))
    local counter = buf(SESSION_HEADER, RECORD_COUNTER):uint64()
    local cipher = body - RECORD_COUNTER - RECORD_TAG
    if cipher > 0 then
        tree:add(pf.ciphertext, buf(SESSION_HEADER + RECORD_COUNTER, cipher))
    end
    tree:add(pf.tag, buf(n - RECORD_TAG, RECORD_TAG))
    pinfo.cols.info:append(" counter=" .. tostring(counter))
    local fwd = directions(pinfo, "", "")
    local key = fwd .. "|" .. buf(5, 4):uint() .. "|" .. tostring(counter)
    if not pinfo.visited and state.counters[key] == nil then
        state.counters[key] = pinfo.number
    end
    local first = state.counters[key]
    if first ~= nil and first ~= pinfo.number then
        tree:add(pf.replay_of, first):set_generated()
        ci:add_proto_expert_info(pe.replay)
    end
end

local function dissect_secure_body(buf, pinfo, tree, mtype)
    local n = buf:len()
    if mtype == 1 and n >= SESSION_HEADER + 18 then
        tree:add(pf.cookie, buf(SESSION_HEADER, 16))
        local nl = buf(SESSION_HEADER + 16, 2):uint()
        tree:add(pf.noise_len, buf(SESSION_HEADER + 16, 2))
        local start = SESSION_HEADER + 18
        local have = math.min(nl, n - start)
        if have > 0 then tree:add(pf.noise, buf(start, have)) end
        if n > start + have then tree:add(pf.padding, buf(start + have)) end
    elseif mtype == 2 and n >= SESSION_HEADER + 16 then
        tree:add(pf.cookie, buf(SESSION_HEADER, 16))
    elseif (mtype == 7 or mtype == 8) and n > SESSION_HEADER then
        tree:add(pf.noise, buf(SESSION_HEADER))
    elseif mtype >= 3 and mtype <= 6 or mtype == 9 or mtype == TYPE.BUNDLE or
        mtype == TYPE.FEATURES then
        dissect_record(buf, pinfo, tree, mtype)
    end
end

-- Whether the bytes from at to the end are one or more BUNDLE items that
-- fill them exactly.
local function bundle_ok(buf, at)
    local n = buf:len()
    if at >= n then return false end
    while at < n do
        if n - at < BUNDLE_ITEM_HEADER then return false end
        at = at + BUNDLE_ITEM_HEADER + buf(at + 1, 2):uint()
    end
    return at == n
end

-- The items of a plain BUNDLE, each a DATA body: a ZORV packet.
local function dissect_bundle(buf, pinfo, tree, root, place, token)
    local n = buf:len()
    local at = SESSION_HEADER
    local count = 0
    while n - at >= BUNDLE_ITEM_HEADER do
        local channel = buf(at, 1):uint()
        local len = buf(at + 1, 2):uint()
        local size = math.min(BUNDLE_ITEM_HEADER + len, n - at)
        local it = tree:add(pf.item, buf(at, size))
        it:append_text(string.format(": channel %d, %d bytes", channel, len))
        it:add(pf.item_channel, buf(at, 1))
        it:add(pf.item_len, buf(at + 1, 2))
        if size > BUNDLE_ITEM_HEADER then
            dissect_zorv(buf(at + BUNDLE_ITEM_HEADER, size - BUNDLE_ITEM_HEADER):tvb(), pinfo, root,
                place .. "." .. count, channel, token)
        end
        count = count + 1
        at = at + BUNDLE_ITEM_HEADER + len
    end
    pinfo.cols.info:append(string.format(" (%d bundled)", count))
end

local function dissect_session(buf, pinfo, root, place)
    local n = buf:len()
    pinfo.cols.protocol = "PELU"
    local tree = root:add(pelu, buf(), "PELU UDP session")
    if n < SESSION_HEADER then
        tree:add_proto_expert_info(pe.short)
        pinfo.cols.info = "PELU (short datagram) [dropped]"
        return n
    end
    local mi = tree:add(pf.magic, buf(0, 2))
    local vi = tree:add(pf.version, buf(2, 1))
    local ti = tree:add(pf.type, buf(3, 1))
    local chi = tree:add(pf.channel, buf(4, 1))
    local toki = tree:add(pf.token, buf(5, 4))
    local version = buf(2, 1):uint()
    local mtype = buf(3, 1):uint()
    local channel = buf(4, 1):uint()
    local token = buf(5, 4):uint()
    local names = version == 2 and secure_types or plain_types
    local name = names[mtype] or ("type " .. mtype)
    ti:append_text(" (" .. name .. ")")
    tree:add(pf.msg, name):set_generated()
    tree:append_text(string.format(", v%d %s, token 0x%08X", version, name, token))
    pinfo.cols.info = string.format("PELU v%d %s", version, name)
    if mtype == 3 then pinfo.cols.info:append(" ch=" .. channel) end

    local dropped = false
    local function drop(item, e) item:add_proto_expert_info(e); dropped = true end
    if buf(0, 2):uint() ~= 0x5055 then drop(mi, pe.magic) end
    if version ~= 1 and version ~= 2 then drop(vi, pe.version) end
    if names[mtype] == nil then drop(ti, pe.type) end
    if token == 0 then drop(toki, pe.token) end
    if mtype ~= 3 and channel ~= 0 then drop(chi, pe.channel) end
    local body = n - SESSION_HEADER
    if version == 1 then
        local want = plain_body_sizes[mtype]
        if (want ~= nil and body ~= want) or
            ((mtype == TYPE.DATA or mtype == TYPE.BUNDLE or mtype == TYPE.FEATURES) and
                body > MAX_SESSION_PAYLOAD) or
            (mtype == TYPE.BUNDLE and not bundle_ok(buf, SESSION_HEADER)) or
            (mtype == TYPE.FEATURES and body < 1) then
            drop(tree, pe.size)
        end
    elseif version == 2 then
        local want = secure_sizes[mtype]
        local record_min = SESSION_HEADER + RECORD_COUNTER + RECORD_TAG
        -- A BUNDLE holds at least one item, FEATURES at least its first byte.
        local least = { [TYPE.DATA] = 0, [TYPE.BUNDLE] = BUNDLE_ITEM_HEADER, [TYPE.FEATURES] = 1 }
        local min = least[mtype]
        if (want ~= nil and n ~= want) or
            (min ~= nil and (n < record_min + min or n > record_min + MAX_SESSION_PAYLOAD)) then
            drop(tree, pe.size)
        end
    end
    if dropped then pinfo.cols.info:append(" [dropped]") end

    if mtype == 16 and body >= 8 then
        tree:add(pf.probe_nonce, buf(SESSION_HEADER, 8))
    elseif version == 1 and (mtype == 4 or mtype == 5) and body >= 4 then
        tree:add(pf.keepalive_seq, buf(SESSION_HEADER, 4))
        pinfo.cols.info:append(" seq=" .. buf(SESSION_HEADER, 4):uint())
    elseif version == 1 and mtype == 3 and body > 0 then
        -- What the channel carries: a ZORV packet.
        dissect_zorv(buf(SESSION_HEADER):tvb(), pinfo, root, place, channel, token)
    elseif version == 1 and mtype == TYPE.BUNDLE and not dropped then
        dissect_bundle(buf, pinfo, tree, root, place, token)
    elseif version == 1 and mtype == TYPE.FEATURES and body >= 1 then
        local fi = tree:add(pf.features, buf(SESSION_HEADER, 1))
        fi:add(pf.takes_bundles, buf(SESSION_HEADER, 1))
    elseif version == 2 then
        dissect_secure_body(buf, pinfo, tree, mtype)
    elseif body > 0 then
        tree:add(pf.body, buf(SESSION_HEADER))
    end
    return n
end

-- Introducer datagrams ---------------------------------------------------------

local intro = Proto("peluintro", "PELU introducer")
local intro_types = { [1] = "REGISTER", [2] = "WAITING", [3] = "PEER", [4] = "BUSY" }
local intro_sizes = { [1] = 96, [2] = 36, [3] = 74, [4] = 36 }
local INTRO_HEADER = 4
local INTRO_DIGEST = 32
local ENDPOINT = 19
local inf = {
    version = ProtoField.uint8("peluintro.version", "Version", base.DEC),
    type = ProtoField.uint8("peluintro.type", "Type", base.DEC, intro_types),
    msg = ProtoField.string("peluintro.msg", "Message"),
    digest = ProtoField.bytes("peluintro.digest", "Name digest"),
    attempt = ProtoField.uint64("peluintro.attempt", "Attempt", base.HEX),
    padding = ProtoField.bytes("peluintro.padding", "Padding"),
    self_addr = ProtoField.string("peluintro.self_addr", "Receiver's public address"),
    self_port = ProtoField.uint16("peluintro.self_port", "Receiver's public port", base.DEC),
    peer_addr = ProtoField.string("peluintro.peer_addr", "Partner's public address"),
    peer_port = ProtoField.uint16("peluintro.peer_port", "Partner's public port", base.DEC),
}
intro.fields = values(inf)
local ie = {
    size = drop_warning("peluintro.bad_size", "Wrong size for this type"),
    type = drop_warning("peluintro.bad_type", "Unknown type or version"),
}
intro.experts = values(ie)

-- One 19-byte endpoint: family tag 4 or 6, 16 address bytes, the port.
local function add_endpoint(tree, buf, at, addr_field, port_field)
    local family = buf(at, 1):uint()
    local text
    if family == 4 then
        text = string.format("%d.%d.%d.%d", buf(at + 1, 1):uint(), buf(at + 2, 1):uint(),
            buf(at + 3, 1):uint(), buf(at + 4, 1):uint())
    else
        local groups = {}
        for i = 0, 7 do groups[#groups + 1] = string.format("%x", buf(at + 1 + 2 * i, 2):uint()) end
        text = table.concat(groups, ":")
    end
    tree:add(addr_field, buf(at, 17), text)
    tree:add(port_field, buf(at + 17, 2))
    return text .. ":" .. buf(at + 17, 2):uint()
end

local function dissect_intro(buf, pinfo, root)
    local n = buf:len()
    pinfo.cols.protocol = "PELU-INTRO"
    local tree = root:add(intro, buf(), "PELU introducer")
    local vi = tree:add(inf.version, buf(2, 1))
    local ti = tree:add(inf.type, buf(3, 1))
    local mtype = buf(3, 1):uint()
    local name = intro_types[mtype] or ("type " .. mtype)
    tree:add(inf.msg, name):set_generated()
    pinfo.cols.info = "PELU introducer " .. name
    if buf(2, 1):uint() ~= 1 or intro_types[mtype] == nil then
        ti:add_proto_expert_info(ie.type)
        pinfo.cols.info:append(" [dropped]")
        return n
    end
    if n ~= intro_sizes[mtype] then
        tree:add_proto_expert_info(ie.size)
        pinfo.cols.info:append(" [dropped]")
    end
    if n >= INTRO_HEADER + INTRO_DIGEST then
        tree:add(inf.digest, buf(INTRO_HEADER, INTRO_DIGEST))
    end
    if mtype == 1 and n >= INTRO_HEADER + INTRO_DIGEST + 8 then
        tree:add(inf.attempt, buf(INTRO_HEADER + INTRO_DIGEST, 8))
        if n > INTRO_HEADER + INTRO_DIGEST + 8 then
            tree:add(inf.padding, buf(INTRO_HEADER + INTRO_DIGEST + 8))
        end
    elseif mtype == 3 and n >= INTRO_HEADER + INTRO_DIGEST + 2 * ENDPOINT then
        local at = INTRO_HEADER + INTRO_DIGEST
        local me = add_endpoint(tree, buf, at, inf.self_addr, inf.self_port)
        local peer = add_endpoint(tree, buf, at + ENDPOINT, inf.peer_addr, inf.peer_port)
        pinfo.cols.info:append(" you=" .. me .. " partner=" .. peer)
    end
    return n
end

local function is_intro(buf)
    return buf:len() >= INTRO_HEADER and buf(0, 2):uint() == 0x5049
end

-- A capture on the sending host shows a run of datagrams to one peer that
-- left as one segmentation offload (UDP_SEGMENT) as a single UDP payload:
-- the datagrams back to back, every one the size of the first but the last,
-- which may be shorter (a keepalive's answer behind acknowledgements). Each
-- starts with the magic, the version and, at 5, the session's token.
local function is_run_of(raw, size)
    local n = #raw
    local prefix, token = raw:sub(1, 3), raw:sub(6, 9)
    for offset = size, n - 1, size do
        if n - offset < SESSION_HEADER or raw:sub(offset + 1, offset + 3) ~= prefix or
            raw:sub(offset + 6, offset + 9) ~= token then
            return false
        end
    end
    return true
end

-- The size of the first datagram when buf is such a run, else nil.
local function run_segment_size(buf)
    local n = buf:len()
    if n < 2 * SESSION_HEADER then return nil end
    local raw = buf:raw()
    local prefix = raw:sub(1, 3)
    local at = raw:find(prefix, SESSION_HEADER + 1, true)
    while at ~= nil do
        if is_run_of(raw, at - 1) then return at - 1 end
        at = raw:find(prefix, at + 1, true)
    end
    return nil
end

-- One datagram, or each datagram of a run.
local function dissect_sessions(buf, pinfo, root)
    local size = run_segment_size(buf)
    if size == nil then return dissect_session(buf, pinfo, root, "0") end
    local n = buf:len()
    local count = 0
    for offset = 0, n - 1, size do
        dissect_session(buf(offset, math.min(size, n - offset)):tvb(), pinfo, root, tostring(count))
        count = count + 1
    end
    pinfo.cols.info:append(string.format(" (%d datagrams of one offloaded send)", count))
    return n
end

function pelu.dissector(buf, pinfo, root)
    if is_intro(buf) then return dissect_intro(buf, pinfo, root) end
    return dissect_sessions(buf, pinfo, root)
end

local function heuristic(buf, pinfo, root)
    if not pelu.prefs.heuristic then return false end
    if is_intro(buf) and buf(2, 1):uint() == 1 and intro_types[buf(3, 1):uint()] ~= nil then
        dissect_intro(buf, pinfo, root)
        return true
    end
    if buf:len() < SESSION_HEADER then return false end
    if buf(0, 2):uint() ~= 0x5055 then return false end
    local version = buf(2, 1):uint()
    local names = version == 1 and plain_types or version == 2 and secure_types or nil
    if names == nil or names[buf(3, 1):uint()] == nil then return false end
    dissect_sessions(buf, pinfo, root)
    return true
end
pelu:register_heuristic("udp", heuristic)

local udp_table = DissectorTable.get("udp.port")
local registered_port = 0
local function register_port()
    if registered_port ~= 0 then udp_table:remove(registered_port, pelu) end
    registered_port = pelu.prefs.udp_port
    if registered_port ~= 0 then udp_table:add(registered_port, pelu) end
end
function pelu.prefs_changed() register_port() end
register_port()
udp_table:add_for_decode_as(pelu)
