import os
import re
import subprocess
import sys

import pelion_api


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


def test_cli_help():
    out = subprocess.run([sys.executable, "-m", "pelion_cli.main", "--help"], capture_output=True, text=True)
    assert out.returncode == 0
    assert "pelion" in out.stdout


def test_module_attributes_in_registration_order():
    names = [name for name in vars(pelion_api) if not name.startswith("__")]
    assert names == [
        "PelionFrame", "PelionPlayback", "PelionClient",
        "BasaltConfig", "BasaltClient", "SdlCommand", "DspFrameStartToggle", "SdlRampLength", "SdlState",
        "SdlStatus", "SensorState", "SdlDeviceState", "HealthState", "CounterState", "DeviceInfo",
        "CalibrationState", "DspHeaderState", "TimeSyncState", "SyncQuality", "StreamTransport",
        "PelionRecorder", "RecordStatus", "init_pelion_logging", "create_default_frame", "create_test_frame",
    ]
