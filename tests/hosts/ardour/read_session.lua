-- Re-opens a saved session in ardour7-lua and prints the plug-in's controls as the host
-- holds them: one "CONTROL <name>=<value>" line each, then "DESC" lines with the range,
-- the display format and the scale points (choice texts) Ardour's generic controls use.
--
-- Environment: QX_SESSION_DIR, QX_SESSION_NAME, and QX_SETTLE_MS (how long the engine
-- runs before the controls are read, so that a plug-in can tell the host its values).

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

local be = AudioEngine:set_backend ("None (Dummy)", "", "")
if be == nil then fail ("no Dummy backend") end
be:set_device_name ("Silence")
be:set_sample_rate (48000)
be:set_buffer_size (1024)
if AudioEngine:start (false) ~= 0 then fail ("the Dummy backend did not start") end

if not load_session (env ("QX_SESSION_DIR"), env ("QX_SESSION_NAME")) then fail ("could not load the session") end
ARDOUR.LuaAPI.usleep (1000 * tonumber (env ("QX_SETTLE_MS")))

local found = 0
for route in Session:get_routes ():iter () do
    local i = 0
    while true do
        local proc = route:nth_plugin (i)
        if proc:isnil () then break end
        found = found + 1
        local insert = proc:to_insert ()
        print ("PLUGIN " .. insert:plugin (0):name () .. " on " .. route:name ())
        print ("LATENCY " .. insert:signal_latency ())
        local automatable = proc:to_automatable ()
        for p in automatable:all_automatable_params ():iter () do
            local ac = automatable:automation_control (p, false)
            if not ac:isnil () then
                local d = ac:desc ()
                -- Scale points need a descriptor of our own (the control's is const);
                -- the plug-in hands one out for its parameters, not for LV2 properties.
                local points = {}
                if p:type () == ARDOUR.AutomationType.PluginAutomation then
                    local _, t = insert:plugin (0):get_parameter_descriptor (p:id (), ARDOUR.ParameterDescriptor ())
                    for k, v in pairs (ARDOUR.LuaAPI.desc_scale_points (t[2])) do
                        -- The table maps labels to values.
                        local value, label = v, k
                        if type (k) == "number" then value, label = k, v end
                        table.insert (points, string.format ("%s=%s", ARDOUR.LuaAPI.ascii_dtostr (value), label))
                    end
                    table.sort (points)
                end
                print (string.format ("CONTROL %s=%s", d.label, ARDOUR.LuaAPI.ascii_dtostr (ac:get_value ())))
                print (string.format ("DESC %s range=[%s,%s] enumeration=%s toggled=%s format='%s' points={%s}",
                                      d.label, ARDOUR.LuaAPI.ascii_dtostr (d.lower), ARDOUR.LuaAPI.ascii_dtostr (d.upper),
                                      tostring (d.enumeration), tostring (d.toggled), d.print_fmt,
                                      table.concat (points, ", ")))
            end
        end
        i = i + 1
    end
end
if found == 0 then fail ("the session holds no plug-in") end

close_session ()
print ("DONE")
