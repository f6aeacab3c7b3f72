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
    assert out.stdout.strip() == "Logging has already been initialized. Call init_logging() only once."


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
        "PointCloudPublisher", "publishing_available",
    ]
