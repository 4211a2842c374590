-- Wireshark dissector for the KORA command protocol (Wireshark 4.0, Lua 5.2).
--
-- Load it without installing:  tshark -X lua_script:kora.lua -r capture.pcap -V
-- or copy it to ~/.local/lib/wireshark/plugins/.
--
-- What travels:
--   envelope  "KORA_CMD", host IPv4 address, reply port (BE16), then one frame; every request
--             goes in one (to TCP 9001 of the device, or to UDP 9002 for the scan query).
--   frame     0x74, code (BE16), length = data bytes + 1 (BE16), header checksum (8-bit sum of
--             the code and length bytes), data, data checksum (8-bit sum of the data).
--   replies   bare frames, code = request code + 1: the device connects back to the host's TCP
--             9001 (a reply may be cut over two connections); scan replies go to UDP 9002.
-- Codes 257 and up mean different commands on transmitters and receivers. The device's kind is
-- learned from scan replies in the capture, else from the shape of its messages, else the
-- "Device kind" preference decides; two passes (tshark -2, or the GUI) let a kind learned late
-- in a capture name the commands before it.

local kora = Proto("kora", "KORA Control Protocol")

local TCP_PORT = 9001
local UDP_PORT = 9002
local MAGIC = "KORA_CMD"
local ENVELOPE_HEADER = 14
local FRAME_START = 0x74
local FRAME_HEADER = 6
-- The host's parser drops a partial frame after this much silence; a frame begun on one
-- connection is joined with a later one only within it.
local STALE_SECONDS = 5

local KIND_RX, KIND_TX = 0, 1

------------------------------------------------------------------------------------------------
-- Value texts

local kind_names = { [0] = "rx", [1] = "tx" }
local on_off = { [0] = "Off", [1] = "On" }
local link_texts = { [0] = "Link Down", [1] = "Link Up" }
local lock_texts = { [0] = "Unlock", [1] = "Lock" }
local hdcp_texts = { [0] = "Off", [1] = "On" }
local resolution_classes = { [0] = "Full HD", [1] = "HD", [2] = "SD" }
local output_paths = {
    [0] = "Loopthrough and Network Output", [1] = "Disable Network Output",
    [2] = "Disable Loopthrough Output", [3] = "Disable All Video Output",
}
local fhd_downscale = { [0] = "Full HD", [1] = "Full HD -> HD", [2] = "Full HD -> SD" }
local hd_downscale = { [1] = "HD", [2] = "HD -> SD" }
local screen_modes = { [0] = "Screen Off", [1] = "Screen On" }
local osd_modes = {
    [0] = "Info Display Auto Mode", [1] = "Info Display On Mode", [2] = "Info Display Off Mode",
}
local firmware_types = { [0] = "receiver", [1] = "transmitter", [2] = "encoder" }
local upload_states = {
    [0] = "Uploading", [1] = "Upgrading", [2] = "Firmware Upgrade Is Success!",
    [3] = "Firmware Upgrade Is Failed!", [238] = "Firmware Upload Is Failed!",
    [239] = "No Response From Target System!", [240] = "Invalid Firmware Type!",
    [241] = "Invalid Firmware Size!", [242] = "Wrong Upload Position!",
    [243] = "Invalid Write Size!", [255] = "Target Device Memory Allocation Is Failed!",
}
local piece_status = {}
for k, v in pairs(upload_states) do piece_status[k] = v end
piece_status[0] = "accepted"
local setter_status = { [0] = "ok", [1] = "refused" }
local checksum_status = { [0] = "Bad", [1] = "Good" }
local message_types = { [0] = "Request", [1] = "Reply" }

------------------------------------------------------------------------------------------------
-- Fields

local F = {
    envelope = ProtoField.none("kora.envelope", "Envelope"),
    magic = ProtoField.string("kora.magic", "Magic"),
    hostAddress = ProtoField.ipv4("kora.hostAddress", "Host address"),
    replyPort = ProtoField.uint16("kora.replyPort", "Reply port"),

    frame = ProtoField.none("kora.frame", "Frame"),
    start = ProtoField.uint8("kora.start", "Start byte", base.HEX),
    code = ProtoField.uint16("kora.code", "Code"),
    command = ProtoField.string("kora.command", "Command"),
    msgType = ProtoField.uint8("kora.type", "Type", base.DEC, message_types),
    length = ProtoField.uint16("kora.length", "Length (data + 1)"),
    headerChecksum = ProtoField.uint8("kora.headerChecksum", "Header checksum", base.HEX),
    headerChecksumStatus = ProtoField.uint8("kora.headerChecksum.status", "Header checksum status",
        base.DEC, checksum_status),
    data = ProtoField.bytes("kora.data", "Data"),
    dataChecksum = ProtoField.uint8("kora.dataChecksum", "Data checksum", base.HEX),
    dataChecksumStatus = ProtoField.uint8("kora.dataChecksum.status", "Data checksum status",
        base.DEC, checksum_status),
    extra = ProtoField.bytes("kora.extra", "Bytes beyond the layout"),
    skipped = ProtoField.bytes("kora.skipped", "Bytes before a start byte (skipped)"),
    partial = ProtoField.bytes("kora.partial", "Partial frame"),
    continuation = ProtoField.bytes("kora.continuation", "Continuation of a frame"),
    continuedIn = ProtoField.framenum("kora.continuedIn", "Continued in frame"),
    begunIn = ProtoField.framenum("kora.begunIn", "Frame begun in frame"),
    requestIn = ProtoField.framenum("kora.requestIn", "Request in frame", base.NONE,
        frametype.REQUEST),
    responseIn = ProtoField.framenum("kora.responseIn", "Reply in frame", base.NONE,
        frametype.RESPONSE),
    device = ProtoField.ipv4("kora.device", "Device"),
    deviceKind = ProtoField.uint8("kora.deviceKind", "Device kind", base.DEC, kind_names),

    -- Scan query and scan reply.
    filterByKind = ProtoField.uint8("kora.filterByKind", "Filter by kind", base.DEC, on_off),
    queryKind = ProtoField.uint8("kora.queryKind", "Kind asked for", base.DEC, kind_names),
    queryByte2 = ProtoField.uint8("kora.queryByte2", "Query byte 2"),
    queryWord = ProtoField.uint16("kora.queryWord", "Query word", base.HEX),
    queryByte5 = ProtoField.uint8("kora.queryByte5", "Query byte 5"),
    queryAddress = ProtoField.ipv4("kora.queryAddress", "Query address"),
    record = ProtoField.none("kora.record", "Device record"),
    deviceIp = ProtoField.ipv4("kora.deviceIp", "Device address"),
    infoWord1 = ProtoField.uint16("kora.infoWord1", "Info word 1", base.HEX),
    infoWord2 = ProtoField.uint16("kora.infoWord2", "Info word 2"),
    kind = ProtoField.uint8("kora.kind", "Kind", base.DEC, kind_names),
    infoBytes = ProtoField.bytes("kora.infoBytes", "Info bytes"),

    -- Settings, under the keys kora-ctl uses.
    deviceName = ProtoField.string("kora.deviceName", "deviceName"),
    dhcpMode = ProtoField.uint8("kora.dhcpMode", "dhcpMode", base.DEC, on_off),
    ipAddress = ProtoField.ipv4("kora.ipAddress", "ipAddress"),
    netmask = ProtoField.ipv4("kora.netmask", "netmask"),
    gateway = ProtoField.ipv4("kora.gateway", "gateway"),
    uartBaudrate = ProtoField.uint32("kora.uartBaudrate", "uartBaudrate"),
    groupId = ProtoField.uint16("kora.groupId", "groupId"),
    macAddress = ProtoField.ether("kora.macAddress", "macAddress"),
    fHdKBitrate = ProtoField.uint16("kora.fHdKBitrate", "fHdKBitrate (kbps)"),
    hdKBitrate = ProtoField.uint16("kora.hdKBitrate", "hdKBitrate (kbps)"),
    sdKBitrate = ProtoField.uint16("kora.sdKBitrate", "sdKBitrate (kbps)"),
    outputPath = ProtoField.uint8("kora.outputPath", "outputPath", base.DEC, output_paths),
    fHdDownscaleMode = ProtoField.uint8("kora.fHdDownscaleMode", "fHdDownscaleMode", base.DEC,
        fhd_downscale),
    hdDownscaleMode = ProtoField.uint8("kora.hdDownscaleMode", "hdDownscaleMode", base.DEC,
        hd_downscale),
    screenMode = ProtoField.uint8("kora.screenMode", "screenMode", base.DEC, screen_modes),
    osdMode = ProtoField.uint8("kora.osdMode", "osdMode", base.DEC, osd_modes),
    txIp = ProtoField.ipv4("kora.txIp", "txIp"),
    txFirmwareVersion = ProtoField.string("kora.txFirmwareVersion", "txFirmwareVersion"),
    encoderFirmwareVersion = ProtoField.string("kora.encoderFirmwareVersion",
        "encoderFirmwareVersion"),
    rxFirmwareVersion = ProtoField.string("kora.rxFirmwareVersion", "rxFirmwareVersion"),
    lanStatus = ProtoField.uint8("kora.lanStatus", "lanStatus", base.DEC, link_texts),
    videoLockMode = ProtoField.uint8("kora.videoLockMode", "videoLockMode", base.DEC, lock_texts),
    videoHdcpMode = ProtoField.uint8("kora.videoHdcpMode", "videoHdcpMode", base.DEC, hdcp_texts),

    -- Other command fields.
    selector = ProtoField.uint8("kora.selector", "Selector"),
    status = ProtoField.uint8("kora.status", "Status", base.DEC, setter_status),
    resolutionClass = ProtoField.uint8("kora.resolutionClass", "Resolution class", base.DEC,
        resolution_classes),
    inputClass = ProtoField.uint8("kora.inputClass", "Input class", base.DEC, resolution_classes),
    block16 = ProtoField.bytes("kora.command11Block", "Command 11 block"),
    streamHead = ProtoField.bytes("kora.streamHead", "Stream table head"),
    streamCount = ProtoField.uint8("kora.streamCount", "Stream entries"),
    streamEntry = ProtoField.string("kora.streamEntry", "Stream entry"),
    streamsReceived = ProtoField.uint8("kora.streamsReceived", "Streams received"),
    ipSetupInUse = ProtoField.none("kora.ipSetupInUse", "IP setup in use"),
    failedCode = ProtoField.uint16("kora.failedCode", "Code of the failed request"),

    -- Firmware upload.
    firmwareType = ProtoField.uint8("kora.firmwareType", "Firmware type", base.DEC,
        firmware_types),
    firmwareTotal = ProtoField.uint32("kora.firmwareTotal", "Total size"),
    firmwareOffset = ProtoField.uint32("kora.firmwareOffset", "Offset"),
    firmwareLength = ProtoField.uint32("kora.firmwareLength", "Length"),
    firmwareBytes = ProtoField.bytes("kora.firmwareBytes", "Firmware bytes"),
    pieceStatus = ProtoField.uint8("kora.pieceStatus", "Piece status", base.DEC, piece_status),
    upgradeState = ProtoField.uint8("kora.upgradeState", "Upgrade state", base.DEC,
        upload_states),
}
local field_list = {}
for _, f in pairs(F) do field_list[#field_list + 1] = f end
kora.fields = field_list

local E = {
    header_checksum = ProtoExpert.new("kora.headerChecksum.bad", "Header checksum wrong",
        expert.group.CHECKSUM, expert.severity.WARN),
    data_checksum = ProtoExpert.new("kora.dataChecksum.bad", "Data checksum wrong",
        expert.group.CHECKSUM, expert.severity.WARN),
    zero_length = ProtoExpert.new("kora.length.zero", "Length field 0: no data checksum",
        expert.group.MALFORMED, expert.severity.WARN),
    short = ProtoExpert.new("kora.short", "Data shorter than the command's layout",
        expert.group.MALFORMED, expert.severity.WARN),
    truncated = ProtoExpert.new("kora.truncated", "Frame cut short",
        expert.group.MALFORMED, expert.severity.WARN),
    partial = ProtoExpert.new("kora.partial.note", "Frame not complete in this segment",
        expert.group.REASSEMBLE, expert.severity.NOTE),
    continuation = ProtoExpert.new("kora.continuation.note",
        "Frame continued from an earlier connection", expert.group.REASSEMBLE,
        expert.severity.NOTE),
    skipped = ProtoExpert.new("kora.skipped.note", "Bytes outside any frame",
        expert.group.PROTOCOL, expert.severity.WARN),
    failure = ProtoExpert.new("kora.failure", "Device reports a failure",
        expert.group.RESPONSE_CODE, expert.severity.WARN),
    unknown = ProtoExpert.new("kora.unknown", "Code not known",
        expert.group.UNDECODED, expert.severity.NOTE),
    decode = ProtoExpert.new("kora.decode", "Decoding stopped",
        expert.group.MALFORMED, expert.severity.ERROR),
}
local expert_list = {}
for _, e in pairs(E) do expert_list[#expert_list + 1] = e end
kora.experts = expert_list

kora.prefs.kind = Pref.enum("Device kind", -1,
    "Kind assumed for codes 257 and up when the capture does not tell it",
    { { 1, "unknown", -1 }, { 2, "transmitter", KIND_TX }, { 3, "receiver", KIND_RX } }, false)

local tcp_stream_field = Field.new("tcp.stream")

------------------------------------------------------------------------------------------------
-- Capture-wide state. Filled on the first pass over the packets (pinfo.visited false) and read
-- back on later passes, so a packet shows the same whatever order it is dissected in.

local state

local function reset_state()
    state = {
        kinds = {},         -- device address -> { kind, from, frame }
        reply_ports = {},   -- "host:port" an envelope named -> true
        last_request = {},  -- device address -> { frame, code, selector }
        request_of = {},    -- "frame:code" of a reply -> { frame, selector } of its request
        reply_of = {},      -- "frame:code" of a request -> frame of its reply
        pending = {},       -- "device>host" -> a reply frame still waiting for its rest
        partials = {},      -- frame number of a partial frame -> { continued_in }
        streams = {},       -- TCP stream -> { started }
        joins = {},         -- frame number -> frame continued there from an earlier connection
    }
end
reset_state()

function kora.init()
    reset_state()
end

------------------------------------------------------------------------------------------------
-- Small helpers

local function sum8(tvb, off, n)
    local s = 0
    for i = 0, n - 1 do
        s = (s + tvb(off + i, 1):uint()) % 256
    end
    return s
end

-- Text of a zero-padded field: up to its first zero byte.
local function text_at(tvb, off, size)
    local raw = tvb(off, size):raw()
    local z = raw:find("\0", 1, true)
    local n = z and (z - 1) or size
    if n == 0 then
        return ""
    end
    return tvb(off, n):string(ENC_UTF_8)
end

local function ip_text(tvb, off)
    return tostring(tvb(off, 4):ipv4())
end

local function named(value, names)
    local text = names and names[value]
    if text then
        return string.format("%d (%s)", value, text)
    end
    return tostring(value)
end

local function now(pinfo)
    return tonumber(tostring(pinfo.abs_ts)) or 0
end

-- The device's kind: the preference when set, else what the capture told.
local function device_kind(device)
    local pref = kora.prefs.kind
    if pref == KIND_TX or pref == KIND_RX then
        return pref, "preference"
    end
    local k = device and state.kinds[device]
    if k then
        return k.kind, k.from
    end
    return nil, nil
end

local function learn_kind(pinfo, device, kind, from)
    if pinfo.visited or device == nil then
        return
    end
    local known = state.kinds[device]
    -- A scan reply is the device's own word; a guess from a message's shape never overrides it.
    if known and known.from == "scan reply" and from ~= "scan reply" then
        return
    end
    state.kinds[device] = { kind = kind, from = from, frame = pinfo.number }
end

------------------------------------------------------------------------------------------------
-- Payload decoding. A decoder gets a view `c` of one frame's data bytes and returns a short
-- text for the Info column (or nil). Every read is preceded by c:need(), so a short payload is
-- flagged and never read past.

local View = {}
View.__index = View

local function new_view(tvb, off, len, tree, pinfo, ctx)
    return setmetatable({ tvb = tvb, off = off, len = len, tree = tree, pinfo = pinfo,
        ctx = ctx, used = 0 }, View)
end

function View:need(n)
    if self.len >= n then
        return true
    end
    self.tree:add_proto_expert_info(E.short,
        string.format("Data shorter than the command's layout: %d bytes, needs %d", self.len, n))
    self.used = self.len
    return false
end

function View:range(rel, size)
    if rel + size > self.used then
        self.used = rel + size
    end
    return self.tvb(self.off + rel, size)
end

function View:add(f, rel, size, tree)
    return (tree or self.tree):add(f, self:range(rel, size))
end

function View:u8(rel) return self.tvb(self.off + rel, 1):uint() end
function View:u16(rel) return self.tvb(self.off + rel, 2):uint() end
function View:u32(rel) return self.tvb(self.off + rel, 4):uint() end

function View:text(f, rel, size, tree)
    local value = text_at(self.tvb, self.off + rel, size)
    local t = tree or self.tree
    t:add(f, self:range(rel, size), value)
    return value
end

function View:ip(f, rel, tree)
    self:add(f, rel, 4, tree)
    return ip_text(self.tvb, self.off + rel)
end

-- Layout pieces shared by several commands.

local function ip_setup(c, rel, tree)
    local a = c:ip(F.ipAddress, rel, tree)
    local m = c:ip(F.netmask, rel + 4, tree)
    local g = c:ip(F.gateway, rel + 8, tree)
    return string.format("%s/%s gw %s", a, m, g)
end

-- Request of a reader: one byte, 0 or a selector.
local function req_selector(c)
    if c.len > 0 then
        c:add(F.selector, 0, 1)
    end
    return nil
end

-- Reply of a setter: the host reads only its code; the device puts a status byte in.
local function rep_status(c)
    if c.len == 0 then
        return nil
    end
    c:add(F.status, 0, 1)
    return "status " .. named(c:u8(0), setter_status)
end

local function req_byte(f, label, names)
    return function(c)
        if not c:need(1) then return nil end
        c:add(f, 0, 1)
        return string.format("%s = %s", label, named(c:u8(0), names))
    end
end

-- Reply with a status byte, then a byte value (p[1]).
local function rep_byte1(f, label, names)
    return function(c)
        if not c:need(2) then return nil end
        c:add(F.status, 0, 1)
        c:add(f, 1, 1)
        return string.format("%s = %s", label, named(c:u8(1), names))
    end
end

local function text32(f, label)
    return function(c)
        if not c:need(32) then return nil end
        return string.format('%s = "%s"', label, c:text(f, 0, 32))
    end
end

local function bitrate_field(class)
    return ({ [0] = F.fHdKBitrate, [1] = F.hdKBitrate, [2] = F.sdKBitrate })[class]
end

local function refused(c)
    c.tree:add_proto_expert_info(E.failure, "Status byte says no")
    return "refused, status " .. c:u8(0)
end

-- Commands 1 to 41, 240 and the scan: the same on both kinds.
local COMMON = {
    [1] = { name = "set DHCP mode", req = req_byte(F.dhcpMode, "DHCP mode", on_off),
        rep = rep_status },
    [3] = { name = "set IP setup", rep = rep_status, req = function(c)
        if not c:need(12) then return nil end
        return "IP setup = " .. ip_setup(c, 0)
    end },
    [5] = { name = "set group ID", rep = rep_status, req = function(c)
        if not c:need(2) then return nil end
        c:add(F.groupId, 0, 2)
        return "group ID = " .. c:u16(0)
    end },
    [7] = { name = "set UART baud rate", rep = rep_status, req = function(c)
        if not c:need(4) then return nil end
        c:add(F.uartBaudrate, 0, 4)
        return "UART baud rate = " .. c:u32(0)
    end },
    [9] = { name = "set MAC address", rep = rep_status, req = function(c)
        if not c:need(6) then return nil end
        c:add(F.macAddress, 0, 6)
        return "MAC address = " .. tostring(c:range(0, 6):ether())
    end },
    [11] = { name = "set command 11 block", rep = rep_status, req = function(c)
        if not c:need(16) then return nil end
        c:add(F.block16, 0, 16)
        return nil
    end },
    [13] = { name = "get link status", req = req_selector,
        rep = rep_byte1(F.lanStatus, "link status", link_texts) },
    [15] = { name = "get HDCP status", req = req_selector,
        rep = rep_byte1(F.videoHdcpMode, "HDCP", hdcp_texts) },
    [17] = { name = "get video lock", req = req_selector,
        rep = rep_byte1(F.videoLockMode, "video lock", lock_texts) },
    [19] = { name = "get group ID", req = req_selector, rep = function(c)
        if not c:need(3) then return nil end
        c:add(F.status, 0, 1)
        c:add(F.groupId, 1, 2)
        return "group ID = " .. c:u16(1)
    end },
    [21] = { name = "get DHCP mode", req = req_selector,
        rep = rep_byte1(F.dhcpMode, "DHCP mode", on_off) },
    [23] = { name = "get UART baud rate", req = req_selector, rep = function(c)
        if not c:need(5) then return nil end
        c:add(F.status, 0, 1)
        c:add(F.uartBaudrate, 1, 4)
        return "UART baud rate = " .. c:u32(1)
    end },
    [25] = { name = "get IP setup", req = req_selector, rep = function(c)
        if not c:need(1) then return nil end
        c:add(F.status, 0, 1)
        if c:u8(0) ~= 0 then return refused(c) end
        if not c:need(13) then return nil end
        return "IP setup = " .. ip_setup(c, 1)
    end },
    [27] = { name = "get MAC address", req = req_selector, rep = function(c)
        if not c:need(7) then return nil end
        c:add(F.status, 0, 1)
        c:add(F.macAddress, 1, 6)
        return "MAC address = " .. tostring(c:range(1, 6):ether())
    end },
    [29] = { name = "set device name", rep = rep_status, req = function(c)
        if not c:need(32) then return nil end
        return string.format('device name = "%s"', c:text(F.deviceName, 0, 32))
    end },
    [31] = { name = "get device name", req = req_selector,
        rep = text32(F.deviceName, "device name") },
    [35] = { name = "factory reset", req = req_selector, rep = rep_status },
    [37] = { name = "firmware piece", req = function(c)
        if not c:need(13) then return nil end
        c:add(F.firmwareType, 0, 1)
        c:add(F.firmwareTotal, 1, 4)
        c:add(F.firmwareOffset, 5, 4)
        c:add(F.firmwareLength, 9, 4)
        local declared = c:u32(9)
        local here = c.len - 13
        if here > 0 then
            c:add(F.firmwareBytes, 13, here)
        end
        if declared ~= here then
            c.tree:add_proto_expert_info(E.short,
                string.format("Piece length %d, %d bytes follow", declared, here))
        end
        learn_kind(c.pinfo, c.ctx.device, c:u8(0) == 0 and KIND_RX or KIND_TX, "firmware type")
        return string.format("type %s, offset %d, length %d of %d",
            firmware_types[c:u8(0)] or tostring(c:u8(0)), c:u32(5), declared, c:u32(1))
    end, rep = function(c)
        if c.len == 0 then return "accepted (no status)" end
        c:add(F.pieceStatus, 0, 1)
        return "status " .. named(c:u8(0), piece_status)
    end },
    [39] = { name = "get upgrade state", req = req_selector, rep = function(c)
        if c.len == 0 then return "no state" end
        c:add(F.upgradeState, 0, 1)
        return "upgrade state = " .. named(c:u8(0), upload_states)
    end },
    [41] = { name = "get IP setup in use", req = req_selector, rep = function(c)
        if not c:need(12) then return nil end
        local sub = c.tree:add(F.ipSetupInUse, c:range(0, 12))
        return "IP setup in use = " .. ip_setup(c, 0, sub)
    end },
    [240] = { name = "reboot", req = req_selector, rep = rep_status },
    [254] = { name = "scan query", reply_name = "scan reply", req = function(c)
        if not c:need(10) then return nil end
        c:add(F.filterByKind, 0, 1)
        c:add(F.queryKind, 1, 1)
        c:add(F.queryByte2, 2, 1)
        c:add(F.queryWord, 3, 2)
        c:add(F.queryByte5, 5, 1)
        c:add(F.queryAddress, 6, 4)
        if c:u8(0) == 1 then
            return (kind_names[c:u8(1)] or tostring(c:u8(1))) .. " only"
        end
        return "all kinds"
    end, rep = function(c)
        if not c:need(44) then return nil end
        local sub = c.tree:add(F.record, c:range(0, 44))
        local name = c:text(F.deviceName, 0, 32, sub)
        local ip = c:ip(F.deviceIp, 32, sub)
        c:add(F.infoWord1, 36, 2, sub)
        c:add(F.infoWord2, 38, 2, sub)
        c:add(F.kind, 40, 1, sub)
        c:add(F.infoBytes, 41, 3, sub)
        local kind = c:u8(40)
        if kind == KIND_RX or kind == KIND_TX then
            learn_kind(c.pinfo, ip, kind, "scan reply")
        end
        local text = string.format('%s "%s" %s', kind_names[kind] or ("kind " .. kind), name, ip)
        sub:append_text(": " .. text)
        return text
    end },
}

local TX = {
    [257] = { name = "set video bitrate", rep = rep_status, req = function(c)
        if not c:need(3) then return nil end
        c:add(F.resolutionClass, 0, 1)
        local f = bitrate_field(c:u8(0))
        if f then
            c:add(f, 1, 2)
        else
            c:range(1, 2)
        end
        return string.format("%s bitrate = %d kbps",
            resolution_classes[c:u8(0)] or ("class " .. c:u8(0)), c:u16(1))
    end },
    [259] = { name = "get stream table", req = req_selector, rep = function(c)
        if not c:need(1) then return nil end
        c:add(F.status, 0, 1)
        if c:u8(0) ~= 0 then return refused(c) end
        if not c:need(6) then return nil end
        c:add(F.streamHead, 1, 4)
        c:add(F.streamCount, 5, 1)
        local count = c:u8(5)
        for k = 0, count - 1 do
            local rel = 6 + 128 * k
            if not c:need(rel + 128) then
                break
            end
            c:text(F.streamEntry, rel, 128)
        end
        return string.format("stream table: %d entries", count)
    end },
    [261] = { name = "set output path", rep = rep_status,
        req = req_byte(F.outputPath, "output path", output_paths) },
    [263] = { name = "set downscale mode", rep = rep_status, req = function(c)
        if not c:need(2) then return nil end
        c:add(F.inputClass, 0, 1)
        local input = c:u8(0)
        if input == 0 then
            c:add(F.fHdDownscaleMode, 1, 1)
            return "Full HD downscale = " .. named(c:u8(1), fhd_downscale)
        elseif input == 1 then
            c:add(F.hdDownscaleMode, 1, 1)
            return "HD downscale = " .. named(c:u8(1), hd_downscale)
        end
        c:range(1, 1)
        return string.format("input class %d -> %d", input, c:u8(1))
    end },
    [265] = { name = "get video bitrate", req = function(c)
        if not c:need(1) then return nil end
        c:add(F.resolutionClass, 0, 1)
        return resolution_classes[c:u8(0)] or ("class " .. c:u8(0))
    end, rep = function(c)
        if not c:need(3) then return nil end
        c:add(F.status, 0, 1)
        local class = c.ctx.selector
        local f = class and bitrate_field(class)
        if f then
            c:add(f, 1, 2)
            c.tree:add(F.resolutionClass, class):set_generated()
            return string.format("%s bitrate = %d kbps", resolution_classes[class], c:u16(1))
        end
        c.tree:add(c:range(1, 2), string.format("Bitrate (class not known): %d kbps", c:u16(1)))
        return "bitrate = " .. c:u16(1) .. " kbps"
    end },
    [267] = { name = "get output path", req = req_selector,
        rep = rep_byte1(F.outputPath, "output path", output_paths) },
    [269] = { name = "get downscale modes", req = req_selector, rep = function(c)
        if not c:need(3) then return nil end
        c:add(F.status, 0, 1)
        c:add(F.fHdDownscaleMode, 1, 1)
        c:add(F.hdDownscaleMode, 2, 1)
        return string.format("downscale Full HD = %d, HD = %d", c:u8(1), c:u8(2))
    end },
    [271] = { name = "get firmware versions", req = req_selector, rep = function(c)
        if not c:need(64) then return nil end
        local tx = c:text(F.txFirmwareVersion, 0, 32)
        local enc = c:text(F.encoderFirmwareVersion, 32, 32)
        return string.format('firmware tx "%s", encoder "%s"', tx, enc)
    end },
}

local RX = {
    [257] = { name = "set screen mode", rep = rep_status,
        req = req_byte(F.screenMode, "screen mode", screen_modes) },
    [259] = { name = "get streams received", req = req_selector,
        rep = rep_byte1(F.streamsReceived, "streams received") },
    [261] = { name = "get screen mode", req = req_selector,
        rep = rep_byte1(F.screenMode, "screen mode", screen_modes) },
    [263] = { name = "get source transmitter", req = req_selector, rep = function(c)
        if not c:need(4) then return nil end
        return "source transmitter = " .. c:ip(F.txIp, 0)
    end },
    [265] = { name = "set OSD mode", rep = rep_status,
        req = req_byte(F.osdMode, "OSD mode", osd_modes) },
    [267] = { name = "get OSD mode", req = req_selector, rep = function(c)
        if not c:need(1) then return nil end
        c:add(F.osdMode, 0, 1)
        return "OSD mode = " .. named(c:u8(0), osd_modes)
    end },
    [269] = { name = "get firmware version", req = req_selector,
        rep = text32(F.rxFirmwareVersion, "firmware") },
}

-- Codes 257 and up whose data length alone tells the kind.
local function kind_from_shape(is_request, code, len)
    if is_request then
        if code == 257 then
            return (len == 3 and KIND_TX) or (len == 1 and KIND_RX) or nil
        elseif code == 263 then
            return (len == 2 and KIND_TX) or (len == 1 and KIND_RX) or nil
        elseif code == 271 then
            return KIND_TX
        end
    else
        if code == 260 then
            return (len >= 6 and KIND_TX) or (len == 2 and KIND_RX) or nil
        elseif code == 264 then
            return (len == 4 and KIND_RX) or nil
        elseif code == 270 then
            return (len == 32 and KIND_RX) or (len == 3 and KIND_TX) or nil
        elseif code == 272 then
            return KIND_TX
        end
    end
    return nil
end

local RESERVED = {
    [0xFFFD] = "no reply",
    [0xFFFE] = "device failure",
    [0xFFFF] = "header checksum wrong",
}

-- The command a frame carries: its table entry and its name.
local function lookup(code, is_request, kind)
    local request_code = is_request and code or code - 1
    local entry = COMMON[request_code]
    if entry == nil and request_code >= 257 then
        local t, r = TX[request_code], RX[request_code]
        if kind == KIND_TX then
            entry = t
        elseif kind == KIND_RX then
            entry = r
        elseif t or r then
            -- Kind not known: name both, decode neither.
            return nil, string.format("%s%s%s", t and ("tx " .. t.name) or "",
                (t and r) and " | " or "", r and ("rx " .. r.name) or "")
        end
    end
    if entry then
        return entry, (not is_request and entry.reply_name) or entry.name
    end
    return nil, nil
end

------------------------------------------------------------------------------------------------
-- Frames

-- Size of the frame whose bytes get(i) gives (i from 0; at least 6 of them there): header and
-- data, or just the header when its checksum is wrong or the length field is 0 (the host's
-- parser ends such a frame there too).
local function frame_size_of(get)
    if (get(1) + get(2) + get(3) + get(4)) % 256 ~= get(5) then
        return FRAME_HEADER
    end
    local length = get(3) * 256 + get(4)
    if length == 0 then
        return FRAME_HEADER
    end
    return FRAME_HEADER + length
end

local function frame_size(tvb, off)
    return frame_size_of(function(i) return tvb(off + i, 1):uint() end)
end

local function set_info(pinfo, ctx, text)
    if ctx.info_count == 0 then
        pinfo.cols.info:set(text)
    else
        pinfo.cols.info:append("; " .. text)
    end
    ctx.info_count = ctx.info_count + 1
end

local function match_key(frame, code)
    return frame .. ":" .. code
end

-- Pairs a reply with its request (a device has one request at a time) and links both ways.
local function link_request_reply(tvb, off, pinfo, ft, ctx, code, selector)
    local key = match_key(pinfo.number, code)
    if ctx.in_envelope then
        if not pinfo.visited then
            state.last_request[ctx.device] = { frame = pinfo.number, code = code,
                selector = selector }
        end
        local reply = state.reply_of[key]
        if reply then
            ft:add(F.responseIn, tvb(off, 0), reply):set_generated()
        end
        return
    end
    if not pinfo.visited and state.request_of[key] == nil then
        local last = state.last_request[ctx.device]
        -- A device failure answers whatever request the device had.
        if last and (last.code + 1 == code or code == 0xFFFE) then
            state.request_of[key] = { frame = last.frame, selector = last.selector }
            state.reply_of[match_key(last.frame, last.code)] = pinfo.number
            state.last_request[ctx.device] = nil
        end
    end
    local req = state.request_of[key]
    if req then
        ft:add(F.requestIn, tvb(off, 0), req.frame):set_generated()
    end
end

-- The selector of the request a reply answers, for layouts that depend on it (Tx 266).
local function reply_selector(pinfo, ctx, code)
    local req = state.request_of[match_key(pinfo.number, code)]
    if req then
        return req.selector
    end
    local last = not pinfo.visited and state.last_request[ctx.device]
    if last and last.code + 1 == code then
        return last.selector
    end
    return nil
end

-- One frame at `off` of `tvb`, at least its 6 header bytes there. Returns the bytes it took.
-- `shown` is the range the frame's item covers when `tvb` is a joined copy.
local function dissect_frame(tvb, off, pinfo, tree, ctx, shown)
    local avail = tvb:len() - off
    local code = tvb(off + 1, 2):uint()
    local length = tvb(off + 3, 2):uint()
    local hsum = tvb(off + 5, 1):uint()
    local hsum_want = sum8(tvb, off + 1, 4)
    local header_good = hsum_want == hsum
    local size = frame_size(tvb, off)
    local whole = avail >= size
    local is_request = ctx.in_envelope

    local kind, kind_from
    if code >= 257 and code < 0xFFFD then
        kind, kind_from = device_kind(ctx.device)
        if kind == nil and header_good and whole and length > 0 then
            kind = kind_from_shape(is_request, code, length - 1)
            if kind ~= nil then
                kind_from = "message shape"
                learn_kind(pinfo, ctx.device, kind, kind_from)
            end
        end
    end

    local entry, name
    if RESERVED[code] then
        name = RESERVED[code]
    else
        entry, name = lookup(code, is_request, kind)
    end
    local type_text = is_request and "Request" or "Reply"
    local label = string.format("%s %d%s", type_text, code, name and (" " .. name) or "")

    local ft = tree:add(F.frame, shown or tvb(off, whole and size or avail))
    ft:append_text(": " .. label)
    ft:add(F.start, tvb(off, 1))
    local ci = ft:add(F.code, tvb(off + 1, 2))
    if name then
        ci:append_text(" (" .. name .. ")")
    end
    ft:add(F.command, tvb(off + 1, 2), name or "unknown"):set_generated()
    ft:add(F.msgType, tvb(off + 1, 2), is_request and 0 or 1):set_generated()
    ft:add(F.length, tvb(off + 3, 2))
    local hi = ft:add(F.headerChecksum, tvb(off + 5, 1))
    ft:add(F.headerChecksumStatus, tvb(off + 5, 1), header_good and 1 or 0):set_generated()
    if ctx.device_address then
        ft:add(F.device, tvb(off, 0), ctx.device_address):set_generated()
        if kind ~= nil then
            local ki = ft:add(F.deviceKind, tvb(off, 0), kind)
            ki:append_text(" (from " .. kind_from .. ")")
            ki:set_generated()
        end
    end

    if not header_good then
        hi:append_text(string.format(" [should be 0x%02x]", hsum_want))
        hi:add_proto_expert_info(E.header_checksum)
        set_info(pinfo, ctx, string.format("%s %d: header checksum wrong", type_text, code))
        return FRAME_HEADER
    end
    if length == 0 then
        ft:add_proto_expert_info(E.zero_length)
        set_info(pinfo, ctx, label .. ": length 0")
        return FRAME_HEADER
    end

    local data_len = length - 1
    if not whole then
        if avail > FRAME_HEADER then
            ft:add(F.data, tvb(off + FRAME_HEADER, math.min(avail - FRAME_HEADER, data_len)))
        end
        ft:add_proto_expert_info(E.truncated,
            string.format("Frame cut short: %d of %d bytes", avail, size))
        set_info(pinfo, ctx, label .. " [cut short]")
        return avail
    end

    local data_off = off + FRAME_HEADER
    local dsum_off = data_off + data_len
    local dsum_want = sum8(tvb, data_off, data_len)
    local data_good = dsum_want == tvb(dsum_off, 1):uint()
    if not is_request then
        ctx.selector = reply_selector(pinfo, ctx, code)
    end
    local summary
    if data_len > 0 then
        local di = ft:add(F.data, tvb(data_off, data_len))
        local c = new_view(tvb, data_off, data_len, ft, pinfo, ctx)
        local decoder = entry and (is_request and entry.req or entry.rep)
        if decoder then
            local ok, result = pcall(decoder, c)
            if ok then
                summary = result
            else
                ft:add_proto_expert_info(E.decode, "Decoding stopped: " .. tostring(result))
            end
        elseif code == 0xFFFE and data_len >= 2 then
            c:add(F.failedCode, 0, 2)
            summary = "request " .. c:u16(0)
        end
        if c.used > 0 then
            di:set_hidden()
            if c.used < data_len then
                ft:add(F.extra, tvb(data_off + c.used, data_len - c.used))
            end
        end
    end
    local dci = ft:add(F.dataChecksum, tvb(dsum_off, 1))
    ft:add(F.dataChecksumStatus, tvb(dsum_off, 1), data_good and 1 or 0):set_generated()
    if not data_good then
        dci:append_text(string.format(" [should be 0x%02x]", dsum_want))
        dci:add_proto_expert_info(E.data_checksum)
    end

    if code == 0xFFFE or code == 0xFFFF then
        ft:add_proto_expert_info(E.failure, "Device reports: " .. name)
    elseif name == nil then
        ft:add_proto_expert_info(E.unknown, string.format("Code %d not known", code))
    end

    if ctx.device and code ~= 0xFFFD and code ~= 0xFFFF then
        local selector = data_len > 0 and tvb(data_off, 1):uint() or nil
        link_request_reply(tvb, off, pinfo, ft, ctx, code, selector)
    end

    if not data_good then
        summary = (summary and (summary .. ", ") or "") .. "data checksum wrong"
    end
    -- A reader's reply says what it read: "Reply 20 group ID = 258".
    if summary and data_good and not is_request and entry and name:sub(1, 4) == "get " then
        set_info(pinfo, ctx, string.format("Reply %d %s", code, summary))
    else
        set_info(pinfo, ctx, label .. (summary and (": " .. summary) or ""))
    end
    return size
end

------------------------------------------------------------------------------------------------
-- Envelopes and PDU boundaries

-- Requests go to the device, replies come from it.
local function set_direction(ctx, pinfo, in_envelope)
    ctx.in_envelope = in_envelope
    local addr = in_envelope and pinfo.dst or pinfo.src
    ctx.device = tostring(addr)
    local ok, value = pcall(Address.ip, ctx.device)
    ctx.device_address = ok and value or nil
end

local function starts_magic(tvb, off)
    local n = math.min(#MAGIC, tvb:len() - off)
    return n > 0 and tvb(off, n):raw() == MAGIC:sub(1, n)
end

local function begins_pdu(tvb, off)
    return tvb(off, 1):uint() == FRAME_START or starts_magic(tvb, off)
end

-- Size of the PDU at `off` (an envelope or a bare frame) once all of it is here, or
-- (nil, missing) while its header is not complete.
local function pdu_size(tvb, off)
    local avail = tvb:len() - off
    if tvb(off, 1):uint() == FRAME_START then
        if avail < FRAME_HEADER then
            return nil, FRAME_HEADER - avail
        end
        return frame_size(tvb, off)
    end
    if avail < ENVELOPE_HEADER + 1 then
        return nil, ENVELOPE_HEADER + 1 - avail
    end
    if tvb(off + ENVELOPE_HEADER, 1):uint() ~= FRAME_START then
        return ENVELOPE_HEADER
    end
    if avail < ENVELOPE_HEADER + FRAME_HEADER then
        return nil, ENVELOPE_HEADER + FRAME_HEADER - avail
    end
    return ENVELOPE_HEADER + frame_size(tvb, off + ENVELOPE_HEADER)
end

-- Bytes up to the next place a PDU could begin.
local function skip_size(tvb, off)
    local len = tvb:len()
    for i = off + 1, len - 1 do
        local b = tvb(i, 1):uint()
        if b == FRAME_START or (b == 0x4B and starts_magic(tvb, i)) then
            return i - off
        end
    end
    return len - off
end

local function dissect_envelope(tvb, off, pinfo, tree, ctx)
    local avail = tvb:len() - off
    set_direction(ctx, pinfo, true)
    local et = tree:add(F.envelope, tvb(off, math.min(avail, ENVELOPE_HEADER)))
    if avail < ENVELOPE_HEADER then
        et:add_proto_expert_info(E.truncated, "Envelope cut short")
        set_info(pinfo, ctx, "Request [envelope cut short]")
        return avail
    end
    et:add(F.magic, tvb(off, 8))
    et:add(F.hostAddress, tvb(off + 8, 4))
    et:add(F.replyPort, tvb(off + 12, 2))
    local host = ip_text(tvb, off + 8)
    local port = tvb(off + 12, 2):uint()
    et:append_text(string.format(": host %s, reply port %d", host, port))
    if not pinfo.visited then
        state.reply_ports[host .. ":" .. port] = true
    end
    local foff = off + ENVELOPE_HEADER
    if avail == ENVELOPE_HEADER or tvb(foff, 1):uint() ~= FRAME_START then
        et:add_proto_expert_info(E.truncated, "Envelope without a frame")
        set_info(pinfo, ctx, "Request [envelope without a frame]")
        return ENVELOPE_HEADER
    end
    if avail < ENVELOPE_HEADER + FRAME_HEADER then
        tree:add(F.partial, tvb(foff)):add_proto_expert_info(E.truncated, "Frame header cut short")
        set_info(pinfo, ctx, "Request [cut short]")
        return avail
    end
    return ENVELOPE_HEADER + dissect_frame(tvb, foff, pinfo, tree, ctx)
end

-- One PDU at `off` (whole, or cut short for good); returns the bytes taken.
local function dissect_pdu(tvb, off, pinfo, tree, ctx)
    if tvb(off, 1):uint() ~= FRAME_START then
        return dissect_envelope(tvb, off, pinfo, tree, ctx)
    end
    set_direction(ctx, pinfo, false)
    if tvb:len() - off < FRAME_HEADER then
        tree:add(F.partial, tvb(off)):add_proto_expert_info(E.truncated, "Frame header cut short")
        set_info(pinfo, ctx, "Reply [cut short]")
        return tvb:len() - off
    end
    return dissect_frame(tvb, off, pinfo, tree, ctx)
end

-- Bytes no frame can use: shown and stepped over, as the host's parser skips to a start byte.
local function dissect_skipped(tvb, off, root, pinfo, ctx)
    local n = skip_size(tvb, off)
    root:add(F.skipped, tvb(off, n)):add_proto_expert_info(E.skipped)
    if ctx.info_count == 0 then
        set_info(pinfo, ctx, "Bytes outside any frame")
    end
    return n
end

------------------------------------------------------------------------------------------------
-- UDP: one datagram, nothing joined.

local function dissect_udp(tvb, pinfo, tree)
    local len = tvb:len()
    if len == 0 then
        return 0
    end
    pinfo.cols.protocol:set("KORA")
    local root = tree:add(kora, tvb())
    local ctx = { info_count = 0 }
    local off = 0
    while off < len do
        if begins_pdu(tvb, off) then
            off = off + dissect_pdu(tvb, off, pinfo, root, ctx)
        else
            off = off + dissect_skipped(tvb, off, root, pinfo, ctx)
        end
    end
    return len
end

------------------------------------------------------------------------------------------------
-- TCP: a frame split over segments of one connection is joined by TCP desegmentation. A reply
-- frame whose rest comes on a later connection of the same device (the device connects anew)
-- cannot be joined that way: the host's parser carries it over, and so does this dissector,
-- showing the frame joined where the rest arrives.

local function tcp_stream_id(pinfo)
    local fi = tcp_stream_field()
    if fi then
        return fi.value
    end
    return string.format("%s:%d>%s:%d", tostring(pinfo.src), pinfo.src_port,
        tostring(pinfo.dst), pinfo.dst_port)
end

local function pair_key(pinfo)
    return tostring(pinfo.src) .. ">" .. tostring(pinfo.dst)
end

-- The start of a stream that continues a reply frame begun on an earlier connection. Returns
-- the bytes taken and whether the rest is still to come, or nil when this stream does not
-- continue one.
local function dissect_continuation(tvb, pinfo, root, ctx, stream)
    local join = state.joins[pinfo.number]
    if not pinfo.visited then
        local st = state.streams[stream]
        local pend = state.pending[pair_key(pinfo)]
        if (st and st.started) or pend == nil or pend.stream == stream or
            now(pinfo) - pend.time > STALE_SECONDS then
            return nil
        end
        local whole = pend.bytes .. tvb():bytes()
        local size
        if whole:len() >= FRAME_HEADER then
            size = frame_size_of(function(i) return whole:get_index(i) end)
        end
        join = { bytes = pend.bytes, from_frame = pend.frame }
        if size and whole:len() >= size then
            join.needed = size - pend.bytes:len()
            state.pending[pair_key(pinfo)] = nil
            state.partials[pend.frame].continued_in = pinfo.number
        else
            join.missing = size and (size - whole:len()) or DESEGMENT_ONE_MORE_SEGMENT
        end
        state.joins[pinfo.number] = join
    end
    if join == nil then
        return nil
    end
    if join.missing then
        local ci = root:add(F.continuation, tvb())
        ci:add(F.begunIn, tvb(0, 0), join.from_frame):set_generated()
        ci:add_proto_expert_info(E.continuation,
            string.format("Frame begun in frame %d continues here", join.from_frame))
        set_info(pinfo, ctx, "Continuation of the frame begun in frame " .. join.from_frame)
        pinfo.desegment_offset = 0
        pinfo.desegment_len = join.missing
        return tvb:len(), true
    end
    local ci = root:add(F.continuation, tvb(0, join.needed))
    ci:append_text(string.format(" (%d bytes here, %d in frame %d)", join.needed,
        join.bytes:len(), join.from_frame))
    ci:add(F.begunIn, tvb(0, 0), join.from_frame):set_generated()
    ci:add_proto_expert_info(E.continuation, string.format(
        "Frame begun in frame %d on an earlier connection ends here", join.from_frame))
    local joined = (join.bytes .. tvb(0, join.needed):bytes()):tvb("Joined frame")
    set_direction(ctx, pinfo, false)
    dissect_frame(joined, 0, pinfo, root, ctx, tvb(0, join.needed))
    return join.needed, false
end

local function dissect_tcp(tvb, pinfo, tree)
    local len = tvb:len()
    if len == 0 then
        return 0
    end
    pinfo.cols.protocol:set("KORA")
    local root = tree:add(kora, tvb())
    local ctx = { info_count = 0 }
    local stream = tcp_stream_id(pinfo)
    local off = 0

    local taken, waiting = dissect_continuation(tvb, pinfo, root, ctx, stream)
    if taken then
        if waiting then
            return len
        end
        off = taken
    end

    while off < len do
        if not begins_pdu(tvb, off) then
            off = off + dissect_skipped(tvb, off, root, pinfo, ctx)
        else
            local size, missing = pdu_size(tvb, off)
            if size ~= nil and len - off < size then
                missing = size - (len - off)
            end
            if missing then
                -- The rest should follow in a later segment, or (a reply) on a later
                -- connection of the same device.
                local frame_here = tvb(off, 1):uint() == FRAME_START
                if not pinfo.visited then
                    state.partials[pinfo.number] = { have = len - off, size = size,
                        reply = frame_here }
                    if frame_here then
                        state.pending[pair_key(pinfo)] = { frame = pinfo.number, stream = stream,
                            bytes = tvb(off):bytes(), time = now(pinfo) }
                    end
                    state.streams[stream] = state.streams[stream] or { started = false }
                end
                local pi = root:add(F.partial, tvb(off))
                if size then
                    pi:append_text(string.format(" (%d of %d bytes)", len - off, size))
                else
                    pi:append_text(string.format(" (%d bytes, header not complete)", len - off))
                end
                pi:add_proto_expert_info(E.partial)
                set_info(pinfo, ctx, (frame_here and "Reply" or "Request") .. " [partial frame]")
                pinfo.desegment_offset = off
                -- Until the header is whole, the size is not known: take the next segment.
                pinfo.desegment_len = size and missing or DESEGMENT_ONE_MORE_SEGMENT
                return len
            end
            off = off + dissect_pdu(tvb, off, pinfo, root, ctx)
            if not pinfo.visited then
                local pend = state.pending[pair_key(pinfo)]
                if pend and pend.stream == stream then
                    state.pending[pair_key(pinfo)] = nil
                end
            end
        end
        if not pinfo.visited then
            state.streams[stream] = { started = true }
        end
    end
    return len
end

------------------------------------------------------------------------------------------------
-- Entry points

local function guarded(fn, tvb, pinfo, tree)
    local ok, result = pcall(fn, tvb, pinfo, tree)
    if ok then
        return result
    end
    tree:add(kora, tvb()):add_proto_expert_info(E.decode, "Decoding stopped: " .. tostring(result))
    return tvb:len()
end

local PT_UDP = 3

function kora.dissector(tvb, pinfo, tree)
    if pinfo.port_type == PT_UDP then
        return guarded(dissect_udp, tvb, pinfo, tree)
    end
    return guarded(dissect_tcp, tvb, pinfo, tree)
end

DissectorTable.get("tcp.port"):add(TCP_PORT, kora)
DissectorTable.get("udp.port"):add(UDP_PORT, kora)

-- A bare frame: start byte and a header whose checksum holds.
local function looks_like_frame(tvb)
    if tvb:len() < FRAME_HEADER or tvb(0, 1):uint() ~= FRAME_START then
        return false
    end
    return sum8(tvb, 1, 4) == tvb(5, 1):uint() and tvb(3, 2):uint() > 0
end

local function looks_like_envelope(tvb)
    return tvb:len() >= ENVELOPE_HEADER and tvb(0, 8):raw() == MAGIC
end

-- Bare frames are taken on the known ports and on any an envelope named for its replies.
local function reply_port(pinfo)
    if pinfo.src_port == TCP_PORT or pinfo.dst_port == TCP_PORT or
        pinfo.src_port == UDP_PORT or pinfo.dst_port == UDP_PORT then
        return true
    end
    return state.reply_ports[tostring(pinfo.dst) .. ":" .. pinfo.dst_port] == true
end

local function heuristic(dissect, is_tcp)
    return function(tvb, pinfo, tree)
        local ok, take = pcall(function()
            return looks_like_envelope(tvb) or (looks_like_frame(tvb) and reply_port(pinfo))
        end)
        if not ok or not take then
            return false
        end
        if is_tcp then
            pcall(function() pinfo.conversation = kora end)
        end
        guarded(dissect, tvb, pinfo, tree)
        return true
    end
end

-- On a later pass TCP shows a segment that began a frame never finished on its connection as
-- "TCP segment of a reassembled PDU" without calling this dissector again; this marks it.
local kora_partial = Proto("kora_partial", "KORA partial frame")
local partial_field = Field.new("kora.partial")
local continuation_field = Field.new("kora.continuation")
local segment_field = Field.new("tcp.segment_data")

function kora_partial.dissector(tvb, pinfo, tree)
    local p = state.partials[pinfo.number]
    local join = state.joins[pinfo.number]
    if join and not join.missing then
        join = nil
    end
    if (p == nil and join == nil) or partial_field() ~= nil or
        (join and continuation_field() ~= nil) then
        return
    end
    local seg = segment_field()
    if seg == nil then
        return
    end
    local r = seg.range
    local root
    local text
    if join then
        root = tree:add(kora, r)
        local ci = root:add(F.continuation, r)
        ci:add(F.begunIn, r(0, 0), join.from_frame):set_generated()
        ci:add_proto_expert_info(E.continuation,
            string.format("Frame begun in frame %d continues here", join.from_frame))
        text = "Continuation of the frame begun in frame " .. join.from_frame
    else
        local n = math.min(p.have, r:len())
        local range = r:range(r:len() - n, n)
        root = tree:add(kora, range)
        local pi = root:add(F.partial, range)
        if p.size then
            pi:append_text(string.format(" (%d of %d bytes)", p.have, p.size))
        else
            pi:append_text(string.format(" (%d bytes, header not complete)", p.have))
        end
        text = (p.reply and "Reply" or "Request") .. " [partial frame]"
        if p.continued_in then
            pi:add(F.continuedIn, range(0, 0), p.continued_in):set_generated()
            text = string.format(
                "Reply [partial frame, continued on another connection in frame %d]",
                p.continued_in)
        end
        pi:add_proto_expert_info(E.partial)
    end
    pinfo.cols.protocol:set("KORA")
    pinfo.cols.info:set(text)
end
register_postdissector(kora_partial)

kora:register_heuristic("udp", heuristic(dissect_udp, false))
kora:register_heuristic("tcp", heuristic(dissect_tcp, true))
