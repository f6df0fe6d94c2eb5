-- Builds an Ardour session around the plug-in, for ardour7-lua (Ardour's headless Lua host).
--
-- Records a stereo take of the Dummy backend's "Impulses" generator (no audio hardware),
-- inserts the plug-in on the track, sets its parameters, and splits the take at
-- QX_SPLIT so that the first part plays quieter (region gain QX_QUIET_GAIN): that part,
-- under the ceiling, shows the input gain; the second, full-scale part the ceiling.
-- Saves the session and writes what a checker needs to line the export up with the
-- recording (QX_LAYOUT).
--
-- Environment:
--   QX_SESSION_DIR, QX_SESSION_NAME  where the session goes (the folder must not exist)
--   QX_FORMAT                        LV2 or VST3
--   QX_PLUGIN                        the LV2 URI or the VST3 name
--   QX_SET                           "Name=value;Name=value" plain values to set
--   QX_RECORD_SECONDS, QX_SPLIT      length of the take, split point (seconds)
--   QX_QUIET_GAIN                    region gain before the split point
--   QX_LAYOUT                        a file to write the layout to (key=value lines)
--   QX_DEVICE                        the Dummy backend's generator (default "Impulses")
--   QX_AUTOMATION                    "Name@seconds=from,to": the control plays back automation
--                                    that holds `from` and steps to `to` that far into the take

local function env (name)
    local v = os.getenv (name)
    if v == nil or v == "" then
        error ("environment variable " .. name .. " is not set")
    end
    return v
end

local function fail (msg)
    print ("FAIL: " .. msg)
    io.stdout:flush ()
    os.exit (1)
end

local dir, name = env ("QX_SESSION_DIR"), env ("QX_SESSION_NAME")
local format, plugin = env ("QX_FORMAT"), env ("QX_PLUGIN")
local settings = env ("QX_SET")
local seconds = tonumber (env ("QX_RECORD_SECONDS"))
local split_seconds = tonumber (env ("QX_SPLIT"))
local quiet_gain = tonumber (env ("QX_QUIET_GAIN"))
local rate = 48000

local be = AudioEngine:set_backend ("None (Dummy)", "", "")
if be == nil then fail ("no Dummy backend") end
local device = os.getenv ("QX_DEVICE")
be:set_device_name ((device ~= nil and device ~= "") and device or "Impulses")
be:set_sample_rate (rate)
be:set_buffer_size (1024)
if AudioEngine:start (false) ~= 0 then fail ("the Dummy backend did not start") end

if not create_session (dir, name, rate) then fail ("could not create the session in " .. dir) end

local tracks = Session:new_audio_track (2, 2, nil, 1, "Limited",
                                        ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
if tracks:size () ~= 1 then fail ("no track") end
local track = tracks:front ()

local ptype = (format == "LV2") and ARDOUR.PluginType.LV2 or ARDOUR.PluginType.VST3
local proc = ARDOUR.LuaAPI.new_plugin (Session, plugin, ptype, "")
if proc:isnil () then fail ("Ardour found no " .. format .. " plug-in '" .. plugin .. "'") end
if track:add_processor_by_index (proc, 0, nil, true) ~= 0 then fail ("could not insert the plug-in") end
local insert = proc:to_insert ()
print ("PLUGIN " .. insert:plugin (0):name () .. " (" .. insert:plugin (0):unique_id () .. ")")

-- The host-facing controls by name: LV2 patch properties and VST3 parameters alike.
local function controls ()
    local result = {}
    local automatable = proc:to_automatable ()
    for p in automatable:all_automatable_params ():iter () do
        local ac = automatable:automation_control (p, false)
        if not ac:isnil () then
            -- LV2 properties are named after their URI; their label is the parameter's name.
            local n = ac:desc ().label
            if n == nil or n == "" then n = ac:name () end
            if result[n] == nil then result[n] = {} end
            table.insert (result[n], ac)
        end
    end
    return result
end

local byName = controls ()
for item in string.gmatch (settings, "[^;]+") do
    local key, value = string.match (item, "^(.-)=(.+)$")
    local found = byName[key]
    if found == nil then fail ("the plug-in has no control named '" .. key .. "'") end
    for _, ac in ipairs (found) do
        ac:set_value (tonumber (value), PBD.GroupControlDisposition.NoGroup)
    end
end

-- Record the take.
track:rec_enable_control ():set_value (1, PBD.GroupControlDisposition.NoGroup)
Session:maybe_enable_record (false)
Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep (math.floor (seconds * 1000000))
Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
local waited = 0
while Session:transport_rolling () and waited < 50 do
    ARDOUR.LuaAPI.usleep (100000)
    waited = waited + 1
end
ARDOUR.LuaAPI.usleep (500000)
track:rec_enable_control ():set_value (0, PBD.GroupControlDisposition.NoGroup)

local playlist = track:playlist ()
local function region_table ()
    local t = {}
    for r in playlist:region_list ():iter () do table.insert (t, r) end
    return t
end
local regions = region_table ()
if #regions ~= 1 then fail ("expected one recorded region, found " .. #regions) end
local take = regions[1]
local take_pos = take:position ():samples ()
local take_start = take:start ():samples ()
local take_len = take:length ():samples ()
local split = take_pos + math.floor (split_seconds * rate)
if split >= take_pos + take_len then fail ("the take is shorter than the split point") end

playlist:split_region (take, Temporal.timepos_t (split))
regions = region_table ()
if #regions ~= 2 then fail ("splitting the take left " .. #regions .. " regions") end
for _, r in ipairs (regions) do
    local ar = r:to_audioregion ()
    ar:set_fade_in_active (false)
    ar:set_fade_out_active (false)
    if r:position ():samples () < split then
        ar:set_scale_amplitude (quiet_gain)
    end
end

-- The export renders the session range: make it the take.
Session:locations ():session_range_location ():set (Temporal.timepos_t (take_pos),
                                                     Temporal.timepos_t (take_pos + take_len))

local sources = {}
for i = 0, take:to_audioregion ():n_channels () - 1 do
    local fs = take:source (i):to_filesource ()
    table.insert (sources, fs:path ())
end

-- Automation: a step from one value to another, drawn as two points a sample apart.
local automation = os.getenv ("QX_AUTOMATION")
if automation ~= nil and automation ~= "" then
    local key, at, from, to = string.match (automation, "^(.-)@(.-)=(.-),(.+)$")
    local found = byName[key]
    if found == nil then fail ("the plug-in has no control named '" .. tostring (key) .. "' to automate") end
    local ac = found[1]
    local step = take_pos + math.floor (tonumber (at) * rate + 0.5)
    local list = ac:alist ()
    list:clear_list ()
    -- Discrete: each value holds until the next point, so the control steps at `step`.
    list:set_interpolation (Evoral.InterpolationStyle.Discrete)
    list:add (Temporal.timepos_t (take_pos), tonumber (from), false, false)
    list:add (Temporal.timepos_t (step), tonumber (to), false, false)
    ac:set_automation_state (ARDOUR.AutoState.Play)
    print (string.format ("AUTOMATION %s from %s to %s at sample %d of the take (%d events)", key, from, to,
                          step - take_pos, list:events ():size ()))
end

-- What the host shows right after the insert and the edits.
for n, list in pairs (controls ()) do
    for _, ac in ipairs (list) do
        print (string.format ("CONTROL %s=%s", n, ARDOUR.LuaAPI.ascii_dtostr (ac:get_value ())))
    end
end
print ("LATENCY " .. insert:signal_latency ())

if Session:save_state ("", false, false, false, false, false) ~= 0 then fail ("saving the session failed") end

local layout = io.open (env ("QX_LAYOUT"), "w")
layout:write ("rate=" .. rate .. "\n")
layout:write ("take_position=" .. take_pos .. "\n")
layout:write ("take_start=" .. take_start .. "\n")
layout:write ("take_length=" .. take_len .. "\n")
layout:write ("split=" .. split .. "\n")
layout:write ("quiet_gain=" .. ARDOUR.LuaAPI.ascii_dtostr (quiet_gain) .. "\n")
for i, path in ipairs (sources) do
    layout:write ("source" .. (i - 1) .. "=" .. path .. "\n")
end
layout:close ()

close_session ()
print ("DONE")
