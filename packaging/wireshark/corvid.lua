-- Wireshark dissector for the Corvid probe link, as corvidu_io and corvid-sim capture it.
--
-- A capture record is an exported PDU addressed to the dissector "corvid": a record header of
-- four bytes (kind, 0, COM number big-endian) and the bytes of the wire. Kinds: 1 a frame from
-- the host, 2 bytes from the probe (a frame, or bytes that made none), 3 a run of break bytes,
-- 4 a purge, 5 an open (data: the port's name), 6 a close.
--
-- Install: copy this file into Wireshark's personal Lua plugin folder
-- (~/.local/lib/wireshark/plugins/ on Linux, %APPDATA%\Wireshark\plugins\ on Windows), or run
-- tshark -X lua_script:corvid.lua -r capture.pcapng

local corvid = Proto("corvid", "Corvid probe link")

local kinds = {
    [1] = "host to probe", [2] = "probe to host", [3] = "break bytes",
    [4] = "purge", [5] = "open", [6] = "close",
}

local commands = {
    [0x0002] = "CMD_WRITE_MEMORY", [0x000A] = "CMD_ERASE_FLASH", [0x000B] = "CMD_WRITE_FLASH",
    [0x000C] = "CMD_VERIFY_FLASH", [0x000D] = "CMD_READ_FLASH", [0x000E] = "CMD_QUERY_FLASH",
    [0x0014] = "CMD_START_APPLICATION", [0x0015] = "CMD_GET_FIRMWARE_VERSION",
    [0x0016] = "CMD_GET_ENTRY_POINT", [0x0018] = "CMD_GET_FEATURE_ARRAY",
    [0x00C8] = "CMD_WRITE_MSG", [0x00C9] = "CMD_READ_MSG", [0x00CA] = "CMD_EMPTY_MSG",
}

local statuses = { [0] = "success" }

local feature_block_words = {
    "Id", "Flags", "VidPid", "MacLow", "MacHigh", "Version", "FlashSize",
    "Mem0Addr", "Mem0Len", "Mem1Addr", "Mem1Len", "Mem2Addr", "Mem2Len",
}

local CONFIG_SECTOR = 0x007FF000
local XFER_FIRST = 0x0001
local XFER_LAST = 0x0008

local f = corvid.fields
f.kind = ProtoField.uint8("corvid.kind", "Record", base.DEC, kinds)
f.com = ProtoField.uint16("corvid.com", "COM number", base.DEC)
f.port_name = ProtoField.string("corvid.port_name", "Port name")
f.break_count = ProtoField.uint32("corvid.break_count", "Break bytes", base.DEC)
f.bytes = ProtoField.bytes("corvid.bytes", "Bytes that make no frame")
f.start = ProtoField.uint8("corvid.start", "Start", base.HEX)
f.sync = ProtoField.uint16("corvid.sync", "Sync", base.HEX)
f.seq = ProtoField.uint8("corvid.seq", "Sequence number", base.DEC)
f.length = ProtoField.uint16("corvid.length", "Frame length", base.DEC)
f.link_status = ProtoField.uint16("corvid.link_status", "Link status", base.HEX)
f.payload = ProtoField.bytes("corvid.payload", "Payload")
f.command = ProtoField.uint16("corvid.command", "Command", base.HEX, commands)
f.status = ProtoField.uint16("corvid.status", "Status", base.HEX, statuses)
f.reply_to = ProtoField.uint16("corvid.reply_to", "Reply to", base.HEX, commands)
f.address = ProtoField.uint32("corvid.address", "Address", base.HEX)
f.count = ProtoField.uint32("corvid.count", "Count", base.DEC)
f.sum = ProtoField.uint32("corvid.sum", "Byte sum", base.HEX)
f.reserved = ProtoField.uint32("corvid.reserved", "Reserved", base.HEX)
f.data = ProtoField.bytes("corvid.data", "Data")
f.entry = ProtoField.uint32("corvid.entry", "Entry address", base.HEX)
f.version = ProtoField.string("corvid.version", "Firmware version")
f.feature = ProtoField.uint32("corvid.feature", "Feature word", base.HEX)
f.block_word = ProtoField.uint32("corvid.block_word", "Feature block word", base.HEX)
f.ip = ProtoField.ipv4("corvid.ip", "IP address")
f.netmask = ProtoField.ipv4("corvid.netmask", "Netmask")
f.gateway = ProtoField.ipv4("corvid.gateway", "Gateway")
f.offset = ProtoField.uint32("corvid.offset", "Offset", base.DEC)
f.xfer_length = ProtoField.uint32("corvid.xfer_length", "Length", base.DEC)
f.flags = ProtoField.uint16("corvid.flags", "Flags", base.HEX)
f.flag_first = ProtoField.bool("corvid.flags.first", "XFER_FIRST", 16, nil, XFER_FIRST)
f.flag_last = ProtoField.bool("corvid.flags.last", "XFER_LAST", 16, nil, XFER_LAST)
f.value = ProtoField.uint32("corvid.value", "Value", base.HEX)
f.message = ProtoField.bytes("corvid.message", "Message")
f.message_length = ProtoField.uint32("corvid.message_length", "Message length", base.DEC)
f.response_in = ProtoField.framenum("corvid.response_in", "Response in", base.NONE,
                                    frametype.RESPONSE)
f.request_in = ProtoField.framenum("corvid.request_in", "Request in", base.NONE,
                                   frametype.REQUEST)
f.response_time = ProtoField.relative_time("corvid.response_time", "Response time")

local e = {
    bad_sync = ProtoExpert.new("corvid.bad_sync", "Bad start or sync bytes",
                               expert.group.MALFORMED, expert.severity.ERROR),
    repeated_seq = ProtoExpert.new("corvid.repeated_seq", "Sequence number repeated",
                                   expert.group.SEQUENCE, expert.severity.WARN),
    bad_length = ProtoExpert.new("corvid.bad_length", "Frame length out of range",
                                 expert.group.MALFORMED, expert.severity.ERROR),
    cut_short = ProtoExpert.new("corvid.cut_short", "Fewer bytes than the length announces",
                                expert.group.MALFORMED, expert.severity.ERROR),
    bad_link_status = ProtoExpert.new("corvid.bad_link_status", "Link status not 0",
                                      expert.group.RESPONSE_CODE, expert.severity.WARN),
    refused = ProtoExpert.new("corvid.refused", "Command refused",
                              expert.group.RESPONSE_CODE, expert.severity.NOTE),
    no_request = ProtoExpert.new("corvid.no_request", "Reply without a request",
                                 expert.group.SEQUENCE, expert.severity.WARN),
    unterminated = ProtoExpert.new("corvid.unterminated", "Text not terminated",
                                   expert.group.MALFORMED, expert.severity.WARN),
}
corvid.experts = { e.bad_sync, e.repeated_seq, e.bad_length, e.cut_short, e.bad_link_status,
                   e.refused, e.no_request, e.unterminated }

-- State built on the first pass, kept per frame number so that later passes show the same.
local per_port = {}   -- COM number -> { last_seq = {[1]=, [2]=}, request = info, msg = {...} }
local seen = {}       -- frame number -> what the first pass found

local function port_state(com)
    local s = per_port[com]
    if s == nil then
        s = { last_seq = {}, request = nil, out_msg = nil, in_msg = nil }
        per_port[com] = s
    end
    return s
end

function corvid.init()
    per_port = {}
    seen = {}
end

local function has(flags, bit_value)
    return math.floor(flags / bit_value) % 2 == 1
end

local function command_name(code)
    return commands[code] or string.format("0x%04x", code)
end

local function add_feature_block(tree, tvb, at, sector_offset)
    -- Little-endian words of the configuration sector, from sector offset `sector_offset`;
    -- bytes that start between two words are shown as data only.
    if sector_offset % 4 ~= 0 then return end
    local i = 0
    while at + 4 <= tvb:len() do
        local o = sector_offset + 4 * i
        local item = tvb(at, 4)
        if o < 52 then
            tree:add_le(f.block_word, item):prepend_text(feature_block_words[o / 4 + 1] .. ": ")
        elseif o == 52 then tree:add(f.ip, item)
        elseif o == 56 then tree:add(f.netmask, item)
        elseif o == 60 then tree:add(f.gateway, item)
        else break end
        at = at + 4
        i = i + 1
    end
end

local function dissect_request(tvb, pinfo, tree, state, info)
    local code = tvb(0, 2):uint()
    tree:add(f.command, tvb(0, 2))
    info.code = code
    local text = command_name(code)
    local n = tvb:len()
    if code == 0x00C8 or code == 0x00C9 or code == 0x00CA then
        if n >= 12 then
            tree:add(f.offset, tvb(2, 4))
            tree:add(f.xfer_length, tvb(6, 4))
            local ft = tree:add(f.flags, tvb(10, 2))
            ft:add(f.flag_first, tvb(10, 2))
            ft:add(f.flag_last, tvb(10, 2))
            info.offset = tvb(2, 4):uint()
            info.flags = tvb(10, 2):uint()
            text = text .. string.format(" offset=%d length=%d flags=0x%04x", info.offset,
                                         tvb(6, 4):uint(), info.flags)
            if code == 0x00C8 and n > 12 then tree:add(f.data, tvb(12)) end
            if code == 0x00C8 then info.chunk = (n > 12) and tvb(12):bytes() or ByteArray.new() end
        end
        return text
    end
    if n < 10 then return text end
    local first, second = tvb(2, 4):uint(), tvb(6, 4):uint()
    info.address = first
    if code == 0x0002 or code == 0x000B or code == 0x000D then
        tree:add(f.address, tvb(2, 4))
        tree:add(f.count, tvb(6, 4))
        text = text .. string.format(" address=0x%08x count=%d", first, second)
        if code ~= 0x000D and n > 10 then
            local dt = tree:add(f.data, tvb(10))
            if code == 0x000B and first >= CONFIG_SECTOR and first < CONFIG_SECTOR + 64 then
                add_feature_block(dt, tvb, 10, first - CONFIG_SECTOR)
            end
        end
    elseif code == 0x000C then
        tree:add(f.address, tvb(2, 4))
        tree:add(f.count, tvb(6, 4)):set_text("Length: " .. second)
        if n >= 14 then tree:add(f.sum, tvb(10, 4)) end
        text = text .. string.format(" address=0x%08x length=%d", first, second)
    elseif code == 0x000A or code == 0x0014 or code == 0x0016 then
        tree:add(f.address, tvb(2, 4))
        tree:add(f.reserved, tvb(6, 4))
        text = text .. string.format(" address=0x%08x", first)
    else
        tree:add(f.reserved, tvb(2, 4))
        tree:add(f.reserved, tvb(6, 4))
    end
    return text
end

-- The text of `range` up to its terminating zero, and whether there was one: without it the
-- text is all the range holds.
local function text_before_zero(range)
    local zero = range:raw():find("\0", 1, true)
    if zero == nil then return range, false end
    return range(0, zero - 1), true
end

local function dissect_reply(tvb, pinfo, tree, request)
    local status = tvb(0, 2):uint()
    local st = tree:add(f.status, tvb(0, 2))
    local text = status == 0 and "status=success" or string.format("status=0x%04x", status)
    if status ~= 0 then st:add_proto_expert_info(e.refused) end
    if request == nil then
        tree:add_proto_expert_info(e.no_request)
        return "reply " .. text
    end
    local code = request.code
    tree:add(f.reply_to, code):set_generated()
    local n = tvb:len()
    if code == 0x0015 and n > 2 then
        local version, terminated = text_before_zero(tvb(2))
        local vt = tree:add(f.version, version)
        text = text .. " version=\"" .. version:string() .. "\""
        if not terminated then
            vt:add_proto_expert_info(e.unterminated)
            text = text .. " (not terminated)"
        end
    elseif code == 0x0016 and n >= 6 then
        tree:add(f.entry, tvb(2, 4))
        text = text .. string.format(" entry=0x%08x", tvb(2, 4):uint())
    elseif code == 0x0018 then
        local at = 2
        while at + 4 <= n do
            tree:add(f.feature, tvb(at, 4))
            at = at + 4
        end
        text = text .. string.format(" words=%d", math.floor((n - 2) / 4))
    elseif code == 0x000D and n > 2 then
        local dt = tree:add(f.data, tvb(2))
        local a = request.address or 0
        if a >= CONFIG_SECTOR and a < CONFIG_SECTOR + 64 then
            add_feature_block(dt, tvb, 2, a - CONFIG_SECTOR)
        end
    elseif (code == 0x00C8 or code == 0x00C9 or code == 0x00CA) and n >= 6 then
        tree:add(f.value, tvb(2, 4))
        text = text .. string.format(" value=0x%08x", tvb(2, 4):uint())
        if n > 6 then tree:add(f.data, tvb(6)) end
    elseif n > 2 then
        tree:add(f.data, tvb(2))
    end
    return text
end

-- Gathers message chunks on the first pass; returns the whole message when `chunk` ends one.
local function gather(state, key, first, last, offset, chunk)
    local m = state[key]
    if first or m == nil then
        m = { bytes = ByteArray.new(), next = 0 }
        state[key] = m
    end
    if offset ~= m.next then
        state[key] = nil
        return nil
    end
    m.bytes:append(chunk)
    m.next = m.next + chunk:len()
    if last then
        state[key] = nil
        return m.bytes
    end
    return nil
end

local function add_message(tree, bytes, pinfo)
    local mtvb = bytes:tvb("Message")
    local mt = tree:add(f.message, mtvb())
    mt:add(f.message_length, bytes:len()):set_generated()
end

local function dissect_frame(tvb, pinfo, tree, kind, com, info)
    local n = tvb:len()
    local ft = tree:add(corvid, tvb(), "Link frame")
    local sync_ok
    ft:add(f.start, tvb(0, 1))
    if n < 3 then
        ft:add_proto_expert_info(e.cut_short)
        return "cut short"
    end
    local sync = tvb(1, 2):uint()
    local st = ft:add(f.sync, tvb(1, 2))
    if kind == 1 then sync_ok = (sync == 0x6699) else sync_ok = (sync == 0x9966) end
    if tvb(0, 1):uint() ~= 1 or not sync_ok then
        st:add_proto_expert_info(e.bad_sync)
        ft:add(f.bytes, tvb())
        return "bad sync"
    end
    if n < 8 then
        ft:add_proto_expert_info(e.cut_short)
        return "cut short"
    end
    local seq = tvb(3, 1):uint()
    local qt = ft:add(f.seq, tvb(3, 1))
    if info.repeated then qt:add_proto_expert_info(e.repeated_seq) end
    local length = tvb(4, 2):uint()
    local lt = ft:add(f.length, tvb(4, 2))
    local ls = ft:add(f.link_status, tvb(6, 2))
    if tvb(6, 2):uint() ~= 0 then ls:add_proto_expert_info(e.bad_link_status) end
    local text = string.format("seq=%d len=%d", seq, length)
    if length < 9 or length > 576 then
        lt:add_proto_expert_info(e.bad_length)
        return text .. " bad length"
    end
    if n < length then
        lt:add_proto_expert_info(e.cut_short)
        return text .. " cut short"
    end
    local payload = tvb(8, length - 8)
    local pt = ft:add(f.payload, payload)
    local ptvb = payload:tvb()
    if kind == 1 then
        if ptvb:len() < 2 then return text end
        local desc = dissect_request(ptvb, pinfo, pt, nil, info)
        if info.response_in then
            pt:add(f.response_in, info.response_in):set_generated()
        end
        if info.message then add_message(pt, info.message, pinfo) end
        return text .. " " .. desc
    end
    if ptvb:len() < 2 then return text end
    local request = info.request
    local desc = dissect_reply(ptvb, pinfo, pt, request)
    if request ~= nil then
        pt:add(f.request_in, request.number):set_generated()
        pt:add(f.response_time, info.response_time):set_generated()
        desc = command_name(request.code) .. " " .. desc
    end
    if info.message then add_message(pt, info.message, pinfo) end
    return text .. " " .. desc
end

-- The first pass: what ties this frame to the ones before it.
local function first_pass(tvb, pinfo, kind, com)
    local info = {}
    local state = port_state(com)
    local n = tvb:len()
    local framed = n >= 8 and tvb(0, 1):uint() == 1 and
                   tvb(1, 2):uint() == (kind == 1 and 0x6699 or 0x9966)
    if not framed then
        -- A garbled reply (a whole header's worth) answers the request; a few stray bytes
        -- before the next frame do not.
        if kind == 2 and n >= 8 then state.request = nil end
        return info
    end
    local seq = tvb(3, 1):uint()
    -- Only the probe's replies must differ from the one before; the host's run on by one.
    if kind == 2 and state.last_seq[kind] == seq then info.repeated = true end
    state.last_seq[kind] = seq
    local length = tvb(4, 2):uint()
    if length < 9 or length > 576 or n < length or length < 10 then
        if kind == 2 then state.request = nil end
        return info
    end
    local code_or_status = tvb(8, 2):uint()
    if kind == 1 then
        info.number = pinfo.number
        info.time = pinfo.abs_ts
        info.code = code_or_status
        if length >= 20 and (info.code == 0x00C8 or info.code == 0x00C9) then
            info.offset = tvb(10, 4):uint()
            info.flags = tvb(18, 2):uint()
        end
        if (info.code == 0x000D or info.code == 0x000B) and length >= 14 then
            info.address = tvb(10, 4):uint()
        end
        if info.code == 0x00C8 and length >= 20 then
            local chunk = length > 20 and tvb(20, length - 20):bytes() or ByteArray.new()
            info.message = gather(state, "out_msg", has(info.flags, XFER_FIRST),
                                  has(info.flags, XFER_LAST), info.offset, chunk)
        end
        state.request = info
        return info
    end
    local request = state.request
    state.request = nil
    if request == nil then return info end
    info.request = request
    local d = pinfo.abs_ts - request.time
    if d < 0 then d = 0 end
    local whole = math.floor(d)
    info.response_time = NSTime.new(whole, math.floor((d - whole) * 1e9 + 0.5))
    request.response_in = pinfo.number
    -- A message read from the probe: CMD_READ_MSG replies with data, by offset, until the
    -- value says that nothing more waits.
    if request.code == 0x00C9 and code_or_status == 0 and length >= 14 then
        local value = tvb(10, 4):uint()
        local data = length > 14 and tvb(14, length - 14):bytes() or ByteArray.new()
        if data:len() > 0 or (state.in_msg and value == 0) then
            info.message = gather(state, "in_msg", request.offset == 0, value == 0,
                                  request.offset or 0, data)
        end
    end
    return info
end

function corvid.dissector(tvb, pinfo, tree)
    if tvb:len() < 4 then return 0 end
    pinfo.cols.protocol = "CORVID"
    local kind = tvb(0, 1):uint()
    local com = tvb(2, 2):uint()
    local root = tree:add(corvid, tvb(), "Corvid probe link")
    root:add(f.kind, tvb(0, 1))
    root:add(f.com, tvb(2, 2))
    local data = tvb:len() > 4 and tvb(4):tvb() or nil
    local where = string.format("COM%d ", com)
    local info = seen[pinfo.number]
    if info == nil then
        -- A new open starts the link's sequence numbers afresh.
        if kind == 5 then port_state(com).last_seq = {} end
        info = (data ~= nil and (kind == 1 or kind == 2)) and first_pass(data, pinfo, kind, com) or {}
        seen[pinfo.number] = info
    end
    if kind == 1 or kind == 2 then
        if data == nil then return tvb:len() end
        local arrow = kind == 1 and "host> " or "<probe "
        pinfo.cols.info = where .. arrow .. dissect_frame(data, pinfo, root, kind, com, info)
    elseif kind == 3 then
        local count = data and data:len() or 0
        root:add(f.break_count, count):set_generated()
        pinfo.cols.info = where .. string.format("break: %d zero bytes", count)
    elseif kind == 5 then
        if data then root:add(f.port_name, data()) end
        pinfo.cols.info = where .. "open" .. (data and (" " .. data():string()) or "")
    else
        pinfo.cols.info = where .. (kinds[kind] or string.format("record %d", kind))
    end
    return tvb:len()
end
