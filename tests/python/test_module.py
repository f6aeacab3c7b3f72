import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import pelion_api

CLI_SOURCE = Path(__file__).resolve().parents[2] / "python"


def test_init_logging_twice_raises_runtime_error():
    # A fresh interpreter: the logger is process-wide and installed once.
    code = (
        "import pelion_api\n"
        "pelion_api.init_pelion_logging()\n"
        "try:\n"
        "    pelion_api.init_pelion_logging()\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "Logging has already been initialized. Call init_pelion_logging() only once."


RECORD = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR|WARN |INFO |DEBUG|TRACE) [a-z_:]+: ")


def logged_lines(code, pelion_log):
    """Standard error of `code` run in a fresh interpreter with PELION_LOG set."""
    env = dict(os.environ, PELION_LOG=pelion_log)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env)
    return out.stderr.splitlines()


def test_a_filter_directive_that_does_nothing_is_named_once_at_start_up():
    lines = logged_lines("import pelion_api\npelion_api.init_pelion_logging()", "error,bogus,udp_base=loud")
    assert len(lines) == 2, lines
    assert all(RECORD.match(line) for line in lines), lines
    assert lines[0].endswith(" WARN  logging_utils: PELION_LOG: 'bogus' is neither a level (trace, debug, info, "
                             "warn, error, off) nor a logging target; ignored")
    assert "'udp_base=loud' has no level word" in lines[1]
    assert logged_lines("import pelion_api\npelion_api.init_pelion_logging()", "warn,basalt_pipeline=debug") == []


def test_every_record_is_one_line(tmp_path):
    # An invalid recorder configuration logs its multi-line description.
    code = (
        "import pelion_api\n"
        "pelion_api.init_pelion_logging()\n"
        "try:\n"
        f"    pelion_api.PelionRecorder({str(tmp_path / 'x.pleo')!r}, frames_per_file=10, max_total_frames=5)\n"
        "except (IOError, ValueError):\n"
        "    pass\n"
    )
    lines = logged_lines(code, "info")
    assert any("RecorderConfig {" in line and line.rstrip().endswith("}") for line in lines), lines
    assert lines and all(RECORD.match(line) for line in lines), lines


def test_init_logging_docstring_names_levels_and_filter_words():
    doc = pelion_api.init_pelion_logging.__doc__
    for word in ("TRACE", "DEBUG", "INFO", "WARN", "ERROR", "off", "RuntimeError"):
        assert word in doc


def pelion(*args, **kwargs):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(CLI_SOURCE), os.environ.get("PYTHONPATH", "")])}
    return subprocess.run([sys.executable, "-m", "pelion_cli.main", *args], env=env, **kwargs)


def test_cli_help():
    out = pelion("--help", capture_output=True, text=True)
    assert out.returncode == 0
    assert "pelion" in out.stdout


def test_bare_pelion_prints_the_help_and_fails_as_a_usage_error():
    out = pelion(capture_output=True, text=True)
    assert out.returncode == 2
    assert out.stdout == ""
    assert out.stderr.startswith("usage: pelion") and "COMMAND" in out.stderr and "record" in out.stderr


@pytest.mark.parametrize("args", [["info", "{recording}"], ["info", "{recording}", "--json"]])
def test_output_into_a_closed_pipe_ends_quietly(tmp_path, args):
    """As `pelion ... | head` after head has exited: no traceback, no message, the status a
    shell gives a program SIGPIPE ends (128 + 13)."""
    from cli_helpers import record_scene

    recording = record_scene(tmp_path / "scene.pleo", 3)
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        out = pelion(*[a.format(recording=recording) for a in args], stdout=write_end,
                     stderr=subprocess.PIPE, text=True)
    finally:
        os.close(write_end)
    assert out.stderr == ""
    assert out.returncode == 141


def enumeration_classes():
    """Every class of the module with members of its own as class attributes."""
    found = {}
    for name, cls in vars(pelion_api).items():
        if isinstance(cls, type):
            members = [getattr(cls, m) for m in dir(cls) if not m.startswith("_")]
            members = [m for m in members if isinstance(m, cls)]
            if members:
                found[name] = members
    return found


ENUMERATIONS = enumeration_classes()


def test_the_enumerations_are_all_found():
    assert sorted(ENUMERATIONS) == sorted(["DspFrameStartToggle", "SdlRampLength", "SdlState", "SdlStatus",
                                           "SyncQuality", "StreamTransport", "RecordStatus"])


@pytest.mark.parametrize("name", sorted(ENUMERATIONS))
def test_enumerations_compare_with_any_object_as_pythons_do(name):
    other_objects = [None, object(), "Applied", 1.5, [], pelion_api.BasaltConfig()]
    for member in ENUMERATIONS[name]:
        for other in other_objects:
            assert (member == other) is False and (other == member) is False, (member, other)
            assert (member != other) is True and (other != member) is True, (member, other)
        assert member in [None, member] and [None, member].index(member) == 1
        assert member not in [None, "x"]
        assert member == member and not (member != member)
        assert {member: 1, None: 2}[member] == 1
        with pytest.raises(TypeError):
            member < None


def test_module_attributes_in_registration_order():
    names = [name for name in vars(pelion_api) if not name.startswith("__")]
    assert names == [
        "PelionFrame", "PelionPlayback", "PelionClient",
        "BasaltConfig", "BasaltClientGroup", "BasaltClient", "SdlCommand", "DspFrameStartToggle", "SdlRampLength", "SdlState",
        "SdlStatus", "SensorState", "SdlDeviceState", "HealthState", "CounterState", "DeviceInfo",
        "CalibrationState", "DspHeaderState", "TimeSyncState", "SyncQuality", "StreamTransport",
        "PelionRecorder", "RecordStatus", "init_pelion_logging", "create_default_frame", "create_test_frame",
        "PointCloudPublisher", "publishing_available", "ros_topic",
    ]
