#!/usr/bin/env python3
"""The capture road's CPU per second of audio beside PulseAudio's null-sink road, alternated in
one sitting.

  road_compare.py [--build DIR] [--periods 32,128,512,2048] [--seconds 20] [--pairs 3]

Our road: the helper, `vad audio-server` playing its 440 Hz tone into the driver at PERIOD
frames, and `vad record` writing a float WAV. PulseAudio's road: a private headless `pulseaudio`
with a null sink, `paplay` playing the same tone from a float WAV into it and `parecord`
recording the sink's monitor into a float WAV, both clients asking for a latency of PERIOD
frames. The host computes its tone (a sine per frame), which costs it more than reading the
file; `--host-source wav` has it play paplay's file instead, so that both roads read the same. Both at 48 kHz
stereo float32, both with their own private folders, neither with real-time scheduling.

Each pair runs both roads once, in an order drawn at random; a road runs until audio reaches
its recording, settles for a few seconds, and is then measured over SECONDS of wall time (which
is audio time: both roads play in real time), from each process's user and system CPU time in
/proc/PID/stat (which counts threads that ended too). Printed per period: each process's CPU in
ms per audio second and its share of its road, and the per-pair ratio ours / PulseAudio's
(min, median, max) beside the goals: at most 0.2, and the recorder's share at most the host's.
A road that fails to start (no audio reaches its recording) is reported with its processes' logs
and its period left unmeasured; the exit code is 0 when every road ran, whatever the figures,
and 1 otherwise."""
import argparse
import math
import os
import random
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

RATE = 48000
CHANNELS = 2
SETTLE_SECONDS = 3.0
START_TIMEOUT = 20.0
GOAL_RATIO = 0.2
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User plus system CPU of a whole process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def write_float_wav(path, seconds):
    """A 440 Hz tone, right channel at half the left, as the host's tone source plays it."""
    frames = RATE  # one second holds a whole number of cycles; it is repeated
    one = bytearray()
    for i in range(frames):
        left = 0.25 * math.sin(2 * math.pi * 440 * i / RATE)
        one += struct.pack("<ff", left, 0.5 * left)
    data_bytes = len(one) * int(math.ceil(seconds))
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 26 + 12 + 8 + data_bytes) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHHH", 18, 3, CHANNELS, RATE, RATE * 8, 8, 32, 0))
        f.write(b"fact" + struct.pack("<II", 4, data_bytes // 8))
        f.write(b"data" + struct.pack("<I", data_bytes))
        for _ in range(int(math.ceil(seconds))):
            f.write(one)


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {what}")


def grows(path, beyond):
    return lambda: os.path.exists(path) and os.path.getsize(path) > beyond


class Road:
    """Processes started in order, stopped in reverse, measured between."""

    def __init__(self, folder):
        self.folder = folder
        self.processes = []  # (name, Popen)

    def start(self, name, argv, env):
        log = open(os.path.join(self.folder, name + ".log"), "wb")
        process = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        self.processes.append((name, process))
        return process

    def check_alive(self):
        for name, process in self.processes:
            if process.poll() is not None:
                log = os.path.join(self.folder, name + ".log")
                tail = open(log, errors="replace").read()[-2000:]
                raise RuntimeError(f"{name} ended early with {process.returncode}:\n{tail}")

    def measure(self, seconds, measured_names):
        self.check_alive()
        pids = {name: p.pid for name, p in self.processes if name in measured_names}
        before = {name: cpu_seconds(pid) for name, pid in pids.items()}
        start = time.monotonic()
        time.sleep(seconds)
        after = {name: cpu_seconds(pid) for name, pid in pids.items()}
        wall = time.monotonic() - start
        self.check_alive()
        return {name: (after[name] - before[name]) / wall for name in pids}

    def logs(self):
        text = ""
        for name, _ in self.processes:
            with open(os.path.join(self.folder, name + ".log"), errors="replace") as f:
                text += f"---- {name}\n{f.read()[-1500:]}\n"
        return text

    def wait_for(self, condition, what):
        try:
            wait_for(condition, START_TIMEOUT, what)
        except RuntimeError as failure:
            raise RuntimeError(f"{failure}\n{self.logs()}") from None

    def stop(self):
        for _, process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGINT)
        for _, process in reversed(self.processes):
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def our_road(build, period, seconds, folder, host_source):
    root = os.path.join(folder, "root")
    plugins = os.path.join(root, "Library/Audio/Plug-Ins/HAL")
    os.makedirs(plugins)
    shutil.copytree(os.path.join(build, "bundles/PelkinESVirtualAudioDevice.driver"),
                    os.path.join(plugins, "PelkinESVirtualAudioDevice.driver"), symlinks=True)
    # The host refuses bundles that others may change.
    for top, dirs, files in os.walk(root):
        for entry in [top] + [os.path.join(top, f) for f in files]:
            os.chmod(entry, os.stat(entry).st_mode & ~0o022)
    services = os.path.join(folder, "xpc")
    os.makedirs(services, mode=0o700)
    env = dict(os.environ, PELKIN_XPC_SERVICE_DIR=services)
    vad = os.path.join(build, "bin/vad")
    road = Road(folder)
    try:
        road.start("helper", [os.path.join(build, "bin/PelkinESVadHelper"), "--foreground", "--trust-own-user",
                              "--service-dir", services, "--system-root", root, "--allow-executable", vad,
                              "--only-allowed", "--allow-user", str(os.getuid())], env)
        wait_for(lambda: os.path.exists(os.path.join(services, "com.pelkines.PelkinESVadHelper")), START_TIMEOUT,
                 "the helper")
        capture = os.path.join(folder, "capture.wav")
        source = ["--source", "tone"]
        if host_source == "wav":
            tone = os.path.join(folder, "tone.wav")
            write_float_wav(tone, seconds + SETTLE_SECONDS + START_TIMEOUT + 5)
            source = ["--wav", tone]
        road.start("recorder", [vad, "record", capture], env)
        road.start("host", [vad, "audio-server", "--plugins", plugins, "--state", os.path.join(folder, "state"),
                            "--period", str(period), "--rate", str(RATE), "--process-name", "pelkin-road"] + source,
                   env)
        road.wait_for(grows(capture, 4096), "audio in our recording")
        time.sleep(SETTLE_SECONDS)
        return road.measure(seconds, ["helper", "host", "recorder"])
    finally:
        road.stop()


def pulse_road(period, seconds, folder):
    for sub in ("run/pulse", "state", "config"):
        os.makedirs(os.path.join(folder, sub))
    os.chmod(os.path.join(folder, "run"), 0o700)
    with open(os.path.join(folder, "default.pa"), "w") as f:
        f.write("load-module module-native-protocol-unix\n"
                "load-module module-null-sink sink_name=road_output rate=%d channels=%d format=float32le\n"
                "set-default-sink road_output\n" % (RATE, CHANNELS))
    with open(os.path.join(folder, "client.conf"), "w") as f:
        f.write("autospawn = no\n")
    open(os.path.join(folder, "daemon.conf"), "w").close()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PULSE_", "PIPEWIRE_"))}
    env.update(HOME=folder, XDG_RUNTIME_DIR=os.path.join(folder, "run"), XDG_CONFIG_HOME=os.path.join(folder, "config"),
               PULSE_RUNTIME_PATH=os.path.join(folder, "run/pulse"), PULSE_STATE_PATH=os.path.join(folder, "state"),
               PULSE_CONFIG=os.path.join(folder, "daemon.conf"),
               PULSE_CLIENTCONFIG=os.path.join(folder, "client.conf"),
               PULSE_SERVER="unix:" + os.path.join(folder, "run/pulse/native"))
    tone = os.path.join(folder, "tone.wav")
    write_float_wav(tone, seconds + SETTLE_SECONDS + START_TIMEOUT + 5)
    latency = str(period * CHANNELS * 4)  # bytes of one period
    road = Road(folder)
    try:
        road.start("pulseaudio", ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                  "--realtime=no", "--high-priority=no", "--log-target=stderr",
                                  "-F", os.path.join(folder, "default.pa")], env)
        wait_for(lambda: os.path.exists(os.path.join(folder, "run/pulse/native")), START_TIMEOUT, "pulseaudio")
        capture = os.path.join(folder, "capture.wav")
        road.start("parecord", ["parecord", "--device=road_output.monitor", "--latency=" + latency,
                                "--format=float32le", "--rate=%d" % RATE, "--channels=%d" % CHANNELS,
                                "--file-format=wav", capture], env)
        road.start("paplay", ["paplay", "--device=road_output", "--latency=" + latency, tone], env)
        road.wait_for(grows(capture, 4096), "audio in parecord's recording")
        time.sleep(SETTLE_SECONDS)
        return road.measure(seconds, ["pulseaudio", "paplay", "parecord"])
    finally:
        road.stop()


def spread(values):
    return f"{min(values):.3f} / {statistics.median(values):.3f} / {max(values):.3f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"),
                        help="build folder holding bin/vad, bin/PelkinESVadHelper and bundles/ (default: build)")
    parser.add_argument("--periods", default="32,128,512,2048", help="periods in frames, comma-separated")
    parser.add_argument("--seconds", type=float, default=20, help="measured seconds of each road run")
    parser.add_argument("--pairs", type=int, default=3, help="alternated pairs of runs per period")
    parser.add_argument("--host-source", choices=["tone", "wav"], default="tone",
                        help="what the host plays: its own tone (default) or the WAV that paplay plays")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    for needed in ("bin/vad", "bin/PelkinESVadHelper", "bundles/PelkinESVirtualAudioDevice.driver"):
        if not os.path.exists(os.path.join(build, needed)):
            sys.exit(f"road_compare: no {needed} in {build}; build first or give --build")
    for tool in ("pulseaudio", "paplay", "parecord"):
        if shutil.which(tool) is None:
            sys.exit(f"road_compare: {tool} is not installed")
    periods = [int(p) for p in args.periods.split(",")]
    order = random.Random(20261219)
    print(f"road_compare: {args.pairs} alternated pairs of {args.seconds:.0f} s per period, 48 kHz stereo float32, "
          f"the host playing {'the WAV' if args.host_source == 'wav' else 'its tone'}; "
          f"load average {os.getloadavg()[0]:.1f}", flush=True)
    verdicts = []
    unmeasured = 0
    for period in periods:
        ours_runs, pulse_runs, ratios = [], [], []
        failure = None
        for pair in range(args.pairs):
            if failure:
                break
            first_ours = order.random() < 0.5
            result = {}
            for which in (["ours", "pulse"] if first_ours else ["pulse", "ours"]):
                folder = tempfile.mkdtemp(prefix=f"pelkin-road-{which}-")
                try:
                    result[which] = (our_road(build, period, args.seconds, folder, args.host_source) if which == "ours"
                                     else pulse_road(period, args.seconds, folder))
                except RuntimeError as error:
                    failure = f"{which} road failed: {error}"
                    break
                finally:
                    shutil.rmtree(folder, ignore_errors=True)
            if failure:
                break
            ours_runs.append(result["ours"])
            pulse_runs.append(result["pulse"])
            ratios.append(sum(result["ours"].values()) / sum(result["pulse"].values()))
            print(f"  period {period}, pair {pair + 1}: ours {sum(result['ours'].values()) * 1e3:.2f} ms/s, "
                  f"PulseAudio {sum(result['pulse'].values()) * 1e3:.2f} ms/s, ratio {ratios[-1]:.3f}", flush=True)
        print(f"period {period} frames ({period / RATE * 1e3:.2f} ms):")
        if failure:
            print(f"  not measured: the {failure}", flush=True)
            verdicts.append(False)
            unmeasured += 1
            continue
        for runs, names in ((ours_runs, ["helper", "host", "recorder"]), (pulse_runs, ["pulseaudio", "paplay", "parecord"])):
            totals = [sum(run.values()) for run in runs]
            line = ", ".join(
                f"{name} {statistics.median(run[name] for run in runs) * 1e3:.2f} ms/s "
                f"(share {statistics.median(run[name] / sum(run.values()) for run in runs):.2f})" for name in names)
            print(f"  {line}; road {statistics.median(totals) * 1e3:.2f} ms/s")
        recorder_share = statistics.median(run["recorder"] / sum(run.values()) for run in ours_runs)
        host_share = statistics.median(run["host"] / sum(run.values()) for run in ours_runs)
        met = statistics.median(ratios) <= GOAL_RATIO
        print(f"  ratio ours / PulseAudio per pair min / median / max: {spread(ratios)} (goal <= {GOAL_RATIO}: "
              f"{'met' if met else 'not met'}); recorder's share {recorder_share:.2f} against the host's "
              f"{host_share:.2f} (goal: at most: {'met' if recorder_share <= host_share else 'not met'})", flush=True)
        verdicts.append(met and recorder_share <= host_share)
    print(f"road_compare: goals met at {sum(verdicts)} of {len(verdicts)} periods")
    return 1 if unmeasured else 0


if __name__ == "__main__":
    sys.exit(main())
