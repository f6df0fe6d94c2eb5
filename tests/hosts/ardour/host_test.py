#!/usr/bin/env python3
"""The built plug-in in real Linux hosts, headless (ctest label `hosts`).

  host_test.py ardour --format LV2|VST3 --bundle <bundle> --work <dir> ...
      Debian's Ardour without audio hardware: ardour7-lua records a take of the Dummy
      backend's impulse generator into a new session, inserts the plug-in and sets its
      parameters (make_session.lua); ardour7-export renders the saved session in a process
      of its own; ardour7-lua re-opens the session and reads the plug-in's controls back
      (read_session.lua). The export is then checked against the recorded take, sample by
      sample, with this script and libebur128 (the reference meter), not with our code.

  host_test.py jalv-ui --bundle <LV2 bundle> --work <dir> ...
      The LV2 editor in jalv.gtk3 on a virtual X display (with JACK's dummy driver): a
      screenshot of the root window must show the editor, not one flat colour.

Everything the hosts write (configuration, plug-in caches, sessions) goes to <dir>, which
is emptied first and kept afterwards for a look at what went wrong. The user's own
configuration and plug-in folders are never read: the bundles are found through LV2_PATH
and VST3_PATH, and Ardour's VST3 cache is made by its own scanner inside <dir>. LV2_PATH
names a folder in <dir> holding the LV2 bundle and the LV2 vocabularies (links into
--lv2-vocabularies), as on a user's machine: hosts read units and their display formats from
them (without units.lv2, ardour7-export was seen to hang on a build declaring units:db).
"""

import argparse
import ctypes
import ctypes.util
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time

HERE = os.path.dirname (os.path.abspath (__file__))
LV2_URI = "urn:quillonwick:qx-limiter"
VST3_NAME = "QX Limiter"
RATE = 48000

# The plug-in's nine parameters as the host sees them: (default, minimum, maximum, skew)
# for the continuous ones, the list of choices for the others (plain value = index).
PARAMETERS = {
    "Bypass": ["Active", "Bypass"],
    "Gain": (0.0, -12.0, 24.0, 1.0),
    "Ceiling": (-0.3, -12.0, 0.0, 1.0),
    "Release": (40.0, 10.0, 300.0, 0.5),
    "Mode": ["Master", "Multiband", "Live 0 ms"],
    "True Peak": ["Off", "On"],
    "Dither": ["Off", "16 bit", "24 bit"],
    "Target": (-16.0, -30.0, -6.0, 1.0),
    "Learn": ["Learn", "Listening"],
}
# The vocabularies LV2 itself ships (package lv2-dev), as cmake/Validators.cmake lists them.
LV2_VOCABULARIES = ["atom", "buf-size", "core", "data-access", "dynmanifest", "event", "instance-access", "log",
             "midi", "morph", "options", "parameters", "patch", "port-groups", "port-props", "presets",
             "resize-port", "schemas", "state", "time", "ui", "units", "uri-map", "urid", "worker"]
CHOICE_DEFAULTS = {"Bypass": 0, "Mode": 0, "True Peak": 1, "Dither": 0, "Learn": 0}

# What the session sets. Each one shows in the render or in the read-back: the gain on the
# quiet part, the ceiling on the loud part, 24-bit dither as a noise floor of one 24-bit
# step where the take is silent; release and target only in the read-back.
SETTINGS = {"Gain": 6.0, "Ceiling": -3.0, "Release": 20.0, "Target": -20.0, "Dither": 2}

RECORD_SECONDS = 2.0
SPLIT_SECONDS = 1.0       # the take plays at QUIET_GAIN before this point, at full scale after
QUIET_GAIN = 0.0625       # -24 dB: +6 dB of gain leaves it far under the ceiling, however dense the impulses
EXPORT_SECONDS = 40       # one export takes 3 to 8 s
EXPORT_ATTEMPTS = 5
HOST_FADE_IN = 4800       # Ardour fades a track in over its first ~50 ms after the transport starts
SPLIT_GUARD = 960         # the limiter starts reducing its look-ahead (1.6 ms) before the loud part: the
                          # quiet part is judged up to 20 ms before the split
DITHER_STEP = 2.0 ** -23  # one step of 24-bit audio
AUTOMATION_RECORD_SECONDS = 3.0
AUTOMATION_SECONDS = 2.0  # where the gain automation steps from 0 to +6 dB, from the take's start
HOST_BLOCK = 1024         # the Dummy backend's buffer size


class Failure (Exception):
    pass


def plain_value (name, value):
    return float (value)


def normalised_value (name, value):
    """The 0..1 value a VST3 host uses for a plain parameter value."""
    described = PARAMETERS[name]
    if isinstance (described, list):
        return value / (len (described) - 1)
    _, lo, hi, skew = described
    proportion = (value - lo) / (hi - lo)
    return proportion if skew == 1.0 else proportion ** skew


# The LV2's control ports by the parameter each holds. Bypass is the `enabled` port
# (lv2:enabled, 1 plays), which Ardour takes for its own bypass; Learn has no port, so a
# session can neither automate it nor start listening when it is opened.
LV2_PORTS = {"Gain": "gain", "Ceiling": "ceil", "Release": "rel", "Mode": "mode", "True Peak": "tp",
             "Dither": "dither", "Target": "target"}


def expected_values (host_value, names=None):
    """Every parameter's value after the session's settings, in the host's units."""
    result = {}
    for name, described in PARAMETERS.items ():
        if names is not None and name not in names:
            continue
        plain = SETTINGS.get (name, CHOICE_DEFAULTS.get (name) if isinstance (described, list) else described[0])
        result[name] = host_value (name, plain)
    return result


def session_port_values (session_file):
    """The LV2 port values a saved Ardour session holds, by symbol."""
    text = open (session_file, encoding="utf-8").read ()
    return {m.group (1): float (m.group (2)) for m in re.finditer (r'<Port symbol="([^"]+)" value="([^"]+)"/>', text)}


#-----------------------------------------------------------------------------------------
# Running the hosts

def host_environment (work, extra):
    home = os.path.join (work, "home")
    env = {k: v for k, v in os.environ.items ()
           if not k.startswith (("LV2_", "VST3_", "XDG_", "JACK_", "ARDOUR_"))}
    env.update ({
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join (home, ".config"),
        "XDG_CACHE_HOME": os.path.join (home, ".cache"),
        "XDG_DATA_HOME": os.path.join (home, ".local", "share"),
        "XDG_RUNTIME_DIR": os.path.join (home, "run"),
        "LC_ALL": "C.UTF-8",
    })
    for key in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"):
        os.makedirs (env[key], mode=0o700, exist_ok=True)
    env.update (extra)
    return env


def lv2_world (work, bundle, vocabularies):
    """A folder for LV2_PATH: the plug-in's bundle and LV2's own vocabularies, as links."""
    world = os.path.join (work, "lv2")
    os.makedirs (world)
    os.symlink (bundle, os.path.join (world, os.path.basename (bundle)))
    found = 0
    for name in LV2_VOCABULARIES:
        vocabulary = os.path.join (vocabularies, name + ".lv2")
        if os.path.isdir (vocabulary):
            os.symlink (vocabulary, os.path.join (world, name + ".lv2"))
            found += 1
    if not os.path.isdir (os.path.join (vocabularies, "units.lv2")) or found < 10:
        raise Failure ("no LV2 vocabularies in %s (package lv2-dev)" % vocabularies)
    return world


def run (cmd, env, timeout, log, cwd=None):
    """Runs a host tool with a time limit; returns its output, fails on a non-zero exit."""
    started = time.monotonic ()
    # A process group of its own, so that a time-out ends whatever the tool started too.
    proc = subprocess.Popen (cmd, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             start_new_session=True)
    try:
        out, _ = proc.communicate (timeout=timeout)
        code = proc.returncode
    except subprocess.TimeoutExpired:
        os.killpg (proc.pid, signal.SIGKILL)
        out, _ = proc.communicate ()
        code = "timeout after %d s" % timeout
    output = out.decode ("utf-8", "replace")
    with open (log, "w") as f:
        f.write (output)
    print ("$ %s   (%.1f s)" % (" ".join (quote (c) for c in cmd), time.monotonic () - started))
    if code != 0:
        print (output[-4000:])
        raise Failure ("%s failed (%s); its output is in %s" % (os.path.basename (cmd[0]), code, log))
    return output


def quote (s):
    return "'%s'" % s if (" " in s or not s) else s


def tagged_lines (output, tag):
    return [line[len (tag) + 1:] for line in output.splitlines () if line.startswith (tag + " ")]


def controls_from (output):
    """CONTROL lines as {name: [values]} (a name can occur more than once)."""
    result = {}
    for line in tagged_lines (output, "CONTROL"):
        name, _, value = line.rpartition ("=")
        result.setdefault (name, []).append (float (value))
    return result


def check_controls (what, controls, expected, tolerance, problems):
    for name, want in expected.items ():
        got = controls.get (name)
        if not got:
            problems.append ("%s: no control named '%s'" % (what, name))
            continue
        if len (got) > 1:
            problems.append ("%s: %d controls named '%s' (%s)" % (what, len (got), name, got))
        if abs (got[0] - want) > tolerance:
            problems.append ("%s: %s is %s, expected %s" % (what, name, got[0], round (want, 6)))


#-----------------------------------------------------------------------------------------
# Audio files and measurements

def read_wav (path):
    """Reads a RIFF WAVE file (16/24/32-bit PCM or 32-bit float) as per-channel lists of floats."""
    with open (path, "rb") as f:
        data = f.read ()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise Failure ("%s is not a WAVE file" % path)
    fmt = samples = None
    pos = 12
    while pos + 8 <= len (data):
        chunk, size = data[pos:pos + 4], struct.unpack ("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if chunk == b"fmt ":
            fmt = struct.unpack ("<HHIIHH", body[:16])
            if fmt[0] == 0xFFFE and len (body) >= 26:   # WAVE_FORMAT_EXTENSIBLE: the sub-format decides
                fmt = (struct.unpack ("<H", body[24:26])[0],) + fmt[1:]
        elif chunk == b"data":
            samples = body
        pos += 8 + size + (size & 1)
    if fmt is None or samples is None:
        raise Failure ("%s has no fmt or data chunk" % path)
    tag, channels, rate, _, _, bits = fmt
    if tag == 3 and bits == 32:
        values = struct.unpack ("<%df" % (len (samples) // 4), samples[:len (samples) // 4 * 4])
    elif tag == 1 and bits == 16:
        values = [v / 32768.0 for v in struct.unpack ("<%dh" % (len (samples) // 2), samples[:len (samples) // 2 * 2])]
    elif tag == 1 and bits == 24:
        n = len (samples) // 3
        values = [int.from_bytes (samples[3 * i:3 * i + 3], "little", signed=True) / 8388608.0 for i in range (n)]
    elif tag == 1 and bits == 32:
        values = [v / 2147483648.0 for v in struct.unpack ("<%di" % (len (samples) // 4), samples[:len (samples) // 4 * 4])]
    else:
        raise Failure ("%s: unsupported WAVE format %d/%d bits" % (path, tag, bits))
    return rate, [list (values[c::channels]) for c in range (channels)]


def true_peaks (channels, rate, library):
    """Per-channel true peak (linear) from libebur128."""
    lib = ctypes.CDLL (library or ctypes.util.find_library ("ebur128") or "libebur128.so.1")
    lib.ebur128_init.restype = ctypes.c_void_p
    lib.ebur128_init.argtypes = [ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    lib.ebur128_add_frames_float.argtypes = [ctypes.c_void_p, ctypes.POINTER (ctypes.c_float), ctypes.c_size_t]
    lib.ebur128_true_peak.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.POINTER (ctypes.c_double)]
    lib.ebur128_destroy.argtypes = [ctypes.POINTER (ctypes.c_void_p)]
    EBUR128_MODE_TRUE_PEAK = (1 << 5) | (1 << 4) | (1 << 0)
    n, frames = len (channels), len (channels[0])
    state = ctypes.c_void_p (lib.ebur128_init (n, rate, EBUR128_MODE_TRUE_PEAK))
    if not state:
        raise Failure ("libebur128: ebur128_init failed")
    interleaved = (ctypes.c_float * (n * frames)) ()
    for c in range (n):
        interleaved[c::n] = channels[c]
    lib.ebur128_add_frames_float (state, interleaved, frames)
    result = []
    for c in range (n):
        peak = ctypes.c_double ()
        lib.ebur128_true_peak (state, c, ctypes.byref (peak))
        result.append (peak.value)
    lib.ebur128_destroy (ctypes.byref (state))
    return result


def db (x):
    return 20.0 * math.log10 (x) if x > 0 else -math.inf


def check_render (layout, export_path, ebur128, problems):
    """The export against the recorded take: timing to the sample, gain, ceiling and dither."""
    rate, out = read_wav (export_path)
    if rate != RATE or len (out) != 2:
        raise Failure ("the export is %d Hz, %d channels; expected %d Hz stereo" % (rate, len (out), RATE))
    start, length = int (layout["take_start"]), int (layout["take_length"])
    split = int (layout["split"]) - int (layout["take_position"])
    quiet = float (layout["quiet_gain"])
    if len (out[0]) < length:
        raise Failure ("the export has %d frames, the take %d" % (len (out[0]), length))

    gain = 10.0 ** (SETTINGS["Gain"] / 20.0)
    ceiling = 10.0 ** (SETTINGS["Ceiling"] / 20.0)
    stats = []
    for c in range (2):
        src_rate, src = read_wav (layout["source%d" % c])
        if src_rate != RATE or len (src) != 1:
            raise Failure ("the recorded take %s is not %d Hz mono" % (layout["source%d" % c], RATE))
        x = [v * (quiet if n < split else 1.0) for n, v in enumerate (src[0][start:start + length])]
        y = out[c][:length]
        impulses = [n for n, v in enumerate (x) if v != 0.0]
        if len ([n for n in impulses if HOST_FADE_IN <= n < split - SPLIT_GUARD]) < 3 or len ([n for n in impulses if n >= split]) < 3:
            raise Failure ("channel %d: the take holds too few impulses (%d) to check anything" % (c, len (impulses)))

        # Timing: between the impulses the output holds nothing but dither (one 24-bit
        # step at most); on every impulse it holds the impulse. An output a sample early
        # or late fails both.
        stray = [(n, y[n]) for n in range (length) if x[n] == 0.0 and abs (y[n]) > 2.0 * DITHER_STEP]
        if stray:
            n, v = stray[0]
            near = min (impulses, key=lambda m: abs (m - n))
            problems.append ("channel %d: %d samples with signal where the take is silent; the first at %d (%.6f), "
                             "%+d samples from the take's nearest impulse: latency not compensated?"
                             % (c, len (stray), n, v, n - near))
        missing = [n for n in impulses if n >= HOST_FADE_IN and abs (y[n]) < 0.25 * abs (x[n])]
        if missing:
            problems.append ("channel %d: %d impulses of the take missing in the export, the first at %d"
                             % (c, len (missing), missing[0]))

        # Gain: under the ceiling the quiet part comes out exactly +6 dB louder (to the
        # 24-bit step the dither rounds to), up to where the limiter reaches ahead for the
        # loud part.
        quiet_ratios = [y[n] / x[n] for n in impulses if HOST_FADE_IN <= n < split - SPLIT_GUARD]
        worst = max (quiet_ratios, key=lambda r: abs (db (abs (r)) - SETTINGS["Gain"]))
        if abs (db (abs (worst)) - SETTINGS["Gain"]) > 0.01:
            problems.append ("channel %d: the quiet part comes out at %+.3f dB, expected the gain %+.1f dB"
                             % (c, db (abs (worst)), SETTINGS["Gain"]))

        # Ceiling: no sample above it (the true peak is checked below, on the whole export).
        peak = max (abs (v) for v in y)
        if peak > ceiling + 2.0 * DITHER_STEP:
            problems.append ("channel %d: sample peak %.3f dBFS above the ceiling %.1f dB" % (c, db (peak), SETTINGS["Ceiling"]))
        settled = sorted (abs (y[n]) for n in impulses if n >= split + (length - split) // 2)
        median = settled[len (settled) // 2]

        # Dither: 24-bit TPDF noise where the take is silent, on the 24-bit grid.
        silent = [y[n] for n in range (HOST_FADE_IN, length) if x[n] == 0.0]
        noisy = sum (1 for v in silent if v != 0.0)
        off_grid = sum (1 for v in silent if abs (v / DITHER_STEP - round (v / DITHER_STEP)) > 1e-3)
        if noisy < len (silent) // 20 or off_grid:
            problems.append ("channel %d: %d of %d silent samples carry dither, %d of them off the 24-bit grid: "
                             "the 24-bit dither set in the session is not what the export used"
                             % (c, noisy, len (silent), off_grid))
        stats.append ((len (impulses), db (abs (quiet_ratios[-1])), db (peak), db (median), noisy, len (silent)))

    tp = true_peaks ([ch[:length] for ch in out], RATE, ebur128)
    for c in range (2):
        print ("channel %d: %d impulses; quiet part %+.3f dB; sample peak %.3f dBFS; settled %.3f dBFS; "
               "true peak %.3f dBTP (libebur128); dither on %d of %d silent samples"
               % ((c,) + stats[c][:4] + (db (tp[c]),) + stats[c][4:]))
        # The full-scale part, 9 dB over the ceiling after the gain, is limited to it: the
        # true peak sits at the ceiling (the session's -3 dB, not the default -0.3 dB), be
        # the impulses sparse (sample peak = true peak) or dense (inter-sample peaks above
        # the samples). libebur128 interpolates with a filter of its own: a little leeway.
        if not SETTINGS["Ceiling"] - 0.5 <= db (tp[c]) <= SETTINGS["Ceiling"] + 0.3:
            problems.append ("channel %d: true peak %.3f dBTP (libebur128), expected the ceiling %.1f dB"
                             % (c, db (tp[c]), SETTINGS["Ceiling"]))


#-----------------------------------------------------------------------------------------
# The two tests

def ardour_session (args, work, record_seconds, extra_lua_env):
    """Makes the session (make_session.lua) and exports it (ardour7-export). Returns what
    the checks need: the host's environment and value convention, the session, the lines
    make_session.lua printed, the layout and the export's path."""
    bundle = os.path.abspath (args.bundle)
    if not os.path.isdir (bundle):
        raise Failure ("no bundle at %s (build the plug-in first)" % bundle)

    if args.format == "LV2":
        extra = {"LV2_PATH": lv2_world (work, bundle, args.lv2_vocabularies)}
        plugin = LV2_URI
        host_value = plain_value
        tolerance = 1e-4
    else:
        extra = {"VST3_PATH": os.path.dirname (bundle)}
        plugin = VST3_NAME
        host_value = normalised_value
        tolerance = 1e-5
    env = host_environment (work, extra)

    if args.format == "VST3":
        # Ardour's tools load VST3 plug-ins only from the cache its scanner writes.
        scanner_env = dict (env, LD_LIBRARY_PATH=os.path.dirname (args.vst3_scanner))
        out = run ([args.vst3_scanner, "-f", bundle], scanner_env, 60, os.path.join (work, "vst3-scanner.log"))
        if "Found Plugin: " + VST3_NAME not in out:
            raise Failure ("ardour-vst3-scanner did not find '%s' in %s" % (VST3_NAME, bundle))

    settings = ";".join ("%s=%r" % (name, host_value (name, value)) for name, value in SETTINGS.items ())
    session_dir, session_name = os.path.join (work, "session"), "qx"
    layout_path = os.path.join (work, "layout.txt")
    lua_env = dict (env, QX_SESSION_DIR=session_dir, QX_SESSION_NAME=session_name, QX_FORMAT=args.format,
                    QX_PLUGIN=plugin, QX_SET=settings, QX_RECORD_SECONDS=str (record_seconds),
                    QX_SPLIT=str (SPLIT_SECONDS), QX_QUIET_GAIN=repr (QUIET_GAIN), QX_LAYOUT=layout_path, QX_SETTLE_MS="1500")
    lua_env.update (extra_lua_env (host_value))

    made = run ([args.lua, os.path.join (HERE, "make_session.lua")], lua_env, 90, os.path.join (work, "make_session.log"))
    if "DONE" not in made.splitlines ():
        raise Failure ("make_session.lua did not finish")
    print ("\n".join (l for l in made.splitlines () if l.startswith (("PLUGIN", "LATENCY", "CONTROL", "AUTOMATION"))))
    latency = [int (v) for v in tagged_lines (made, "LATENCY")]
    if not latency or latency[0] <= 0:
        raise Failure ("the plug-in reports no latency in Ardour (%s): the timing check would prove nothing" % latency)

    # ardour7-export (7.3) now and then never starts rendering: its main thread waits for the
    # butler, which waits in Session::butler_transport_work. Seen with this plug-in in both
    # formats and with x42-dpl (about one run in four to eight, a few seconds otherwise),
    # never with Ardour's own a-comp; a new process renders the same session. On a busy
    # machine it also aborts on a corrupted heap while it tears its export graph down
    # (glibc: "double free or corruption", "free(): invalid next size", "corrupted size
    # vs. prev_size"), seen in a third of the runs of this session with the plug-in
    # removed from it, and with no error
    # under valgrind with the plug-in in. Hence a short time limit and a few attempts
    # for those two failures; any other failure fails at once.
    export_path = os.path.join (work, "export.wav")
    for attempt in range (1, EXPORT_ATTEMPTS + 1):
        log = os.path.join (work, "export-%d.log" % attempt)
        try:
            run ([args.export, "-b", "float", "-o", export_path, session_dir, session_name], env, EXPORT_SECONDS, log)
            break
        except Failure as e:
            hung = "timeout" in str (e)
            aborted = "(-%d)" % signal.SIGABRT in str (e) and re.search (r"double free or corruption|free\(\): |corrupted size vs\. prev_size", open (log).read ())
            if not (hung or aborted) or attempt == EXPORT_ATTEMPTS:
                raise
            print ("NOTE: ardour7-export %s (attempt %d of %d); starting it again"
                   % ("hung" if hung else "aborted on its heap", attempt, EXPORT_ATTEMPTS))

    layout = dict (line.split ("=", 1) for line in open (layout_path).read ().splitlines () if "=" in line)
    return dict (env=env, lua_env=lua_env, host_value=host_value, tolerance=tolerance, session_dir=session_dir,
                 session_name=session_name, made=made, latency=latency, layout=layout, export_path=export_path)


def ardour_test (args):
    work = fresh_dir (args.work)
    session = ardour_session (args, work, RECORD_SECONDS, lambda host_value: {})
    host_value, tolerance, made, latency = session["host_value"], session["tolerance"], session["made"], session["latency"]
    session_dir, session_name, export_path, lua_env = (session["session_dir"], session["session_name"],
                                                        session["export_path"], session["lua_env"])

    reread = run ([args.lua, os.path.join (HERE, "read_session.lua")], lua_env, 60, os.path.join (work, "read_session.log"))
    if "DONE" not in reread.splitlines ():
        raise Failure ("read_session.lua did not finish")
    print ("\n".join (l for l in reread.splitlines () if l.startswith (("PLUGIN", "LATENCY", "CONTROL", "DESC"))))

    layout = session["layout"]

    problems = []
    if args.format == "LV2":
        # Control ports: Ardour's generic controls hold the values, the session stores them
        # as port values, and a re-opened session reads them back.
        expected = expected_values (host_value, LV2_PORTS)
        expected["Enabled"] = 1.0
        check_controls ("after the insert", controls_from (made), expected, tolerance, problems)
        check_controls ("after re-opening the session", controls_from (reread), expected, tolerance, problems)
        if "Bypass" in controls_from (reread) or "Learn" in controls_from (reread):
            problems.append ("Bypass and Learn have no ports of their own, yet Ardour shows a control for them")

        saved = session_port_values (os.path.join (session_dir, session_name + ".ardour"))
        for name, symbol in LV2_PORTS.items ():
            if symbol not in saved or abs (saved[symbol] - expected[name]) > tolerance:
                problems.append ("the session file holds %s=%s, expected %s" % (symbol, saved.get (symbol), expected[name]))

        # Ardour shows a port with the display format of its units:unit, choices by the
        # parameter's own texts and the switch as a toggle.
        desc = dict ((m.group (1), m) for m in
                     (re.match (r"(.+?) range=\S+ enumeration=(\S+) toggled=(\S+) format='(.*)' points=\{(.*)\}", line)
                      for line in tagged_lines (reread, "DESC")) if m)
        for name, unit in (("Gain", "dB"), ("Ceiling", "dB"), ("Release", "ms"), ("Target", "LUFS")):
            shown = desc[name].group (4) if name in desc else None
            if not (shown or "").endswith (" " + unit):
                problems.append ("Ardour shows %s with the format '%s', not in %s" % (name, shown, unit))
        for name in ("Mode", "Dither", "True Peak"):
            want = ", ".join ("%d=%s" % (i, text) for i, text in enumerate (PARAMETERS[name]))
            if name not in desc or desc[name].group (5) != want:
                problems.append ("Ardour names the choices of %s {%s}, expected {%s}"
                                 % (name, desc[name].group (5) if name in desc else None, want))
        if "True Peak" in desc and desc["True Peak"].group (3) != "true":
            problems.append ("Ardour does not show True Peak as a switch")
    else:
        expected = expected_values (host_value)
        check_controls ("after the insert", controls_from (made), expected, tolerance, problems)
        check_controls ("after re-opening the session", controls_from (reread), expected, tolerance, problems)
    check_render (layout, export_path, args.ebur128, problems)
    if problems:
        raise Failure ("\n  ".join (["%s in Ardour:" % args.format] + problems))
    print ("%s in Ardour: the export lines up with the take to the sample (latency %d compensated); "
           "gain, ceiling and dither are the session's; the controls read back as checked above"
           % (args.format, latency[0]))


def ardour_automation_test (args):
    """Gain automated from 0 to +6 dB at AUTOMATION_SECONDS into a take of a sine: the export
    must step there, where the automation was drawn: on the sample for the LV2 (Ardour
    splits its cycle at the automation event and the control port takes the new value
    from that sample; Ardour 7 times a latent plug-in's automation by its output, so the
    step lands the plug-in's latency after the drawn point, 1.6 ms here, well within the
    gain's 20 ms glide), within one host block for the VST3 (JUCE applies a block's
    parameter changes at its start). After the step the glide brings the gain to +6 dB."""
    work = fresh_dir (args.work)
    session = ardour_session (args, work, AUTOMATION_RECORD_SECONDS, lambda host_value: {
        "QX_DEVICE": "Sine Wave", "QX_SPLIT": str (AUTOMATION_RECORD_SECONDS - 0.5), "QX_QUIET_GAIN": "1.0",
        "QX_SET": "Gain=%r" % host_value ("Gain", 0.0),
        "QX_AUTOMATION": "Gain@%r=%r,%r" % (AUTOMATION_SECONDS, host_value ("Gain", 0.0), host_value ("Gain", 6.0))})
    layout = session["layout"]
    start = int (layout["take_start"])
    length = int (layout["take_length"])
    rate, out = read_wav (session["export_path"])
    if rate != RATE or len (out) != 2 or len (out[0]) < length:
        raise Failure ("the export is not %d Hz stereo of %d frames" % (RATE, length))

    step = int (round (AUTOMATION_SECONDS * RATE))
    latency = session["latency"][0]
    allowed = (0, latency + 1) if args.format == "LV2" else (-HOST_BLOCK, HOST_BLOCK)
    problems = []
    for c in range (2):
        src_rate, src = read_wav (layout["source%d" % c])
        x = src[0][start:start + length]
        y = out[c][:length]
        peak = max (abs (v) for v in x)
        if peak < 0.01:
            raise Failure ("channel %d: the take holds no sine to measure a gain on" % c)
        # The gain on every sample well away from the sine's zero crossings.
        gains = [(n, y[n] / x[n]) for n in range (HOST_FADE_IN, length) if abs (x[n]) > 0.3 * peak]
        before = [g for n, g in gains if n < step + allowed[0]]
        onset = next ((n for n, g in gains if abs (g - 1.0) > 1e-4), None)
        settled = [g for n, g in gains if n > step + 0.2 * RATE]
        if not before or onset is None or not settled:
            problems.append ("channel %d: no step found (onset %s)" % (c, onset))
            continue
        worst_before = max (abs (db (abs (g))) for g in before)
        print ("channel %d: 0 dB to %+.4f dB before the step; the gain moves at sample %d, the automation at %d (%+d); "
               "%+.3f dB from 200 ms after it" % (c, worst_before, onset, step, onset - step, db (abs (settled[-1]))))
        if worst_before > 0.001:
            problems.append ("channel %d: the gain is off 0 dB by %.4f dB before the step" % (c, worst_before))
        # The first sample that can show the step may lie in a gap between measured samples.
        slack = max (b[0] - a[0] for a, b in zip (gains, gains[1:]))
        if not step + allowed[0] <= onset <= step + allowed[1] + slack:
            problems.append ("channel %d: the gain steps at sample %d, %+d from the automation's %d (allowed %d to %+d)"
                             % (c, onset, onset - step, step, allowed[0], allowed[1] + slack))
        if abs (db (abs (settled[-1])) - 6.0) > 0.01:
            problems.append ("channel %d: %+.3f dB after the step, expected +6 dB" % (c, db (abs (settled[-1]))))
    if problems:
        raise Failure ("\n  ".join (["%s in Ardour, automated:" % args.format] + problems))
    print ("%s in Ardour: the automated gain steps where it was drawn" % args.format)


# Where the editor has the Gain knob and the Learn button, in its window at 100 % (the
# editor lays out in fixed pixels below the 26-pixel size bar).
UI_GAIN_KNOB = (241, 134)
UI_LEARN_BUTTON = (970, 143)


def ui_host_run (args, work, display, name, extra_args, actions):
    """Runs qx_lv2_ui_host on the display; actions (a function of the UI's window origin)
    plays the user once the window shows. Returns the host's report lines."""
    env = host_environment (work, {"DISPLAY": display})
    log_path = os.path.join (work, name + ".log")
    with open (log_path, "w") as log:
        host = subprocess.Popen ([args.ui_host, os.path.abspath (args.bundle), str (args.seconds)] + extra_args,
                                 stdout=log, stderr=subprocess.STDOUT, env=env)
        origin = None
        for _ in range (100):
            time.sleep (0.1)
            m = re.search (r"^WINDOW (-?\d+) (-?\d+) ", open (log_path).read (), re.M)
            if m:
                origin = (int (m.group (1)), int (m.group (2)))
                break
        if origin is None:
            host.kill ()
            raise Failure ("%s: the UI never showed:\n%s" % (name, open (log_path).read ()))
        time.sleep (1.0)
        actions (origin, env)
        run ([args.import_tool, "-window", "root", os.path.join (work, name + ".png")], env, 30,
             os.path.join (work, name + "-import.log"))
        if host.wait (timeout=args.seconds + 60) != 0:
            raise Failure ("%s: qx_lv2_ui_host failed:\n%s" % (name, open (log_path).read ()))
    lines = [l for l in open (log_path).read ().splitlines () if not l.startswith ("XERROR")]
    if "DONE" not in lines:
        raise Failure ("%s: qx_lv2_ui_host did not finish" % name)
    return lines


def gestures (lines):
    """The UI's writes grouped by gesture: [(symbol, [values])], and writes made outside one."""
    result, outside, open_gestures = [], [], {}
    for line in lines:
        parts = line.split ()
        if parts[0] == "TOUCH" and parts[2] == "1":
            open_gestures[parts[1]] = []
        elif parts[0] == "TOUCH" and parts[2] == "0":
            result.append ((parts[1], open_gestures.pop (parts[1], [])))
        elif parts[0] == "WRITE":
            (open_gestures[parts[1]] if parts[1] in open_gestures else outside).append ((parts[1], float (parts[2])))
    return result, outside


def lv2_ui_test (args):
    """The LV2's UI in a host of ours on a virtual display: dragging the Gain knob writes the
    gain to the host inside one ui:touch gesture; pressing Learn listens to the sine the
    host plays and writes the gain it finds, again inside a gesture; nothing else is
    written. Then an instance opened as a restored session (ports at saved values) writes
    nothing at all: the UI does not echo what the host told it, and it never listens."""
    work = fresh_dir (args.work)
    xvfb = subprocess.Popen (["Xvfb", "-displayfd", "1", "-screen", "0", "1400x700x24", "-nolisten", "tcp"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        display = ":" + xvfb.stdout.readline ().decode ().strip ()

        def edit (origin, env):
            gx, gy = origin[0] + UI_GAIN_KNOB[0], origin[1] + UI_GAIN_KNOB[1]
            run ([args.xdotool, "mousemove", str (gx), str (gy), "mousedown", "1", "sleep", "0.2",
                  "mousemove", str (gx), str (gy - 30), "sleep", "0.2", "mousemove", str (gx), str (gy - 60),
                  "sleep", "0.2", "mouseup", "1"], env, 30, os.path.join (work, "xdotool-drag.log"))
            time.sleep (0.5)
            run ([args.xdotool, "mousemove", str (origin[0] + UI_LEARN_BUTTON[0]), str (origin[1] + UI_LEARN_BUTTON[1]),
                  "click", "1"], env, 30, os.path.join (work, "xdotool-click.log"))

        problems = []
        lines = ui_host_run (args, work, display, "edited", [], edit)
        print ("\n".join (l for l in lines if l.startswith (("TOUCH", "WRITE"))))
        done, outside = gestures (lines)
        if outside:
            problems.append ("writes outside a gesture: %s" % outside)
        if any (symbol != "gain" for symbol, _ in done):
            problems.append ("gestures on other ports than gain: %s" % done)
        if len (done) != 2:
            problems.append ("expected two gestures on the gain (the drag, then the learn), got %s" % done)
        else:
            dragged, learned = done[0][1], done[1][1]
            if not dragged or dragged[-1][1] <= 1.0:
                problems.append ("dragging the Gain knob up wrote %s" % dragged)
            if len (learned) != 1 or not -12.0 <= learned[0][1] <= 24.0 or learned[0][1] == dragged[-1][1]:
                problems.append ("the learn wrote %s" % learned)

        restored = ui_host_run (args, work, display, "restored",
                                ["gain=3", "ceil=-2", "mode=1", "dither=2", "target=-14", "enabled=1"], lambda o, e: None)
        written = [l for l in restored if l.startswith (("TOUCH", "WRITE"))]
        if written:
            problems.append ("a restored instance wrote to the host: %s" % written)
        if problems:
            raise Failure ("\n  ".join (["the LV2's UI:"] + problems))
        print ("the LV2's UI: the drag and the learn reached the host inside gestures; a restored instance wrote nothing")
    finally:
        xvfb.kill ()
        xvfb.wait ()


def jalv_ui_test (args):
    work = fresh_dir (args.work)
    bundle = os.path.abspath (args.bundle)
    if not os.path.isdir (bundle):
        raise Failure ("no bundle at %s (build the plug-in first)" % bundle)

    server = "qx-host-test-%d" % os.getpid ()
    env = host_environment (work, {"LV2_PATH": lv2_world (work, bundle, args.lv2_vocabularies), "JACK_DEFAULT_SERVER": server,
                                   "JACK_NO_START_SERVER": "1", "JACK_NO_AUDIO_RESERVATION": "1"})
    shot = os.path.join (work, "jalv-editor.png")
    jack_log = open (os.path.join (work, "jackd.log"), "w")
    jackd = subprocess.Popen ([args.jackd, "--no-realtime", "-n", server, "-d", "dummy", "-r", str (RATE), "-p", "1024"],
                              env=env, stdout=jack_log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        time.sleep (1.0)
        if jackd.poll () is not None:
            raise Failure ("jackd (dummy driver) did not start; see %s" % jack_log.name)
        # On the virtual display: start jalv, give the editor time to open and paint, take
        # the whole screen, and end jalv (a crash of jalv is a failure too).
        inner = ("%s %s > %s 2>&1 & jalv=$!; sleep %d; "
                 "kill -0 $jalv 2>/dev/null || { wait $jalv; echo \"jalv.gtk3 ended early (exit $?)\"; exit 1; }; "
                 "%s -window root %s || exit 1; kill $jalv; wait $jalv; exit 0"
                 % (quote_sh (args.jalv), LV2_URI, quote_sh (os.path.join (work, "jalv.log")), args.settle,
                    quote_sh (args.import_tool), quote_sh (shot)))
        try:
            run ([args.xvfb_run, "-a", "-s", "-screen 0 1280x1024x24", "sh", "-c", inner], env, args.settle + 40,
                 os.path.join (work, "xvfb-run.log"))
        finally:
            if os.path.exists (os.path.join (work, "jalv.log")):
                print (open (os.path.join (work, "jalv.log")).read ()[-2000:])
    finally:
        jackd.send_signal (signal.SIGTERM)
        try:
            jackd.wait (10)
        except subprocess.TimeoutExpired:
            jackd.kill ()
            jackd.wait ()
        jack_log.close ()

    jalv_log = open (os.path.join (work, "jalv.log")).read ()
    if "UI:           " + LV2_URI + "#ui" not in jalv_log:
        raise Failure ("jalv.gtk3 did not pick the plug-in's own editor:\n" + jalv_log)
    colours = int (subprocess.run ([args.identify, "-format", "%k", shot], stdout=subprocess.PIPE,
                                   timeout=30, check=True).stdout.decode ().strip ())
    print ("screenshot %s: %d colours" % (shot, colours))
    # An empty virtual screen is one colour; jalv's own generic controls, drawn with
    # anti-aliased text, bring about 500; the editor (knobs, meters, logo) over 3000.
    if colours < 1000:
        raise Failure ("the screenshot %s has %d colours: the editor did not draw" % (shot, colours))


def quote_sh (s):
    return "'" + s.replace ("'", "'\\''") + "'"


def fresh_dir (path):
    path = os.path.abspath (path)
    if os.path.isdir (path):
        shutil.rmtree (path)
    os.makedirs (path)
    return path


def main ():
    parser = argparse.ArgumentParser (description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers (dest="test", required=True)
    a = sub.add_parser ("ardour")
    a.add_argument ("--automation", action="store_true", help="automate the gain instead (ardour_automation_test)")
    a.add_argument ("--format", choices=["LV2", "VST3"], required=True)
    a.add_argument ("--bundle", required=True)
    a.add_argument ("--work", required=True)
    a.add_argument ("--lua", default="ardour7-lua")
    a.add_argument ("--export", default="ardour7-export")
    a.add_argument ("--vst3-scanner", default="/usr/lib/ardour7/ardour-vst3-scanner")
    a.add_argument ("--lv2-vocabularies", default="/usr/lib/lv2", help="the folder holding LV2's vocabularies (units.lv2, ...)")
    a.add_argument ("--ebur128", help="libebur128's shared library (default: the system's)")
    j = sub.add_parser ("jalv-ui")
    j.add_argument ("--bundle", required=True)
    j.add_argument ("--work", required=True)
    j.add_argument ("--lv2-vocabularies", default="/usr/lib/lv2", help="the folder holding LV2's vocabularies (units.lv2, ...)")
    j.add_argument ("--jalv", default="jalv.gtk3")
    j.add_argument ("--jackd", default="jackd")
    j.add_argument ("--xvfb-run", default="xvfb-run")
    j.add_argument ("--import-tool", default="import")
    j.add_argument ("--identify", default="identify")
    j.add_argument ("--settle", type=int, default=6)
    u = sub.add_parser ("lv2-ui")
    u.add_argument ("--bundle", required=True)
    u.add_argument ("--work", required=True)
    u.add_argument ("--ui-host", required=True, help="qx_lv2_ui_host")
    u.add_argument ("--xdotool", default="xdotool")
    u.add_argument ("--import-tool", default="import")
    u.add_argument ("--seconds", type=int, default=8)
    args = parser.parse_args ()
    try:
        if args.test == "ardour":
            (ardour_automation_test if args.automation else ardour_test) (args)
        elif args.test == "lv2-ui":
            lv2_ui_test (args)
        else:
            jalv_ui_test (args)
    except Failure as e:
        print ("FAILED: %s" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit (main ())
