"""BasaltConfig and StreamTransport."""

import json
import re
from pathlib import Path

import pytest

import pelion_api
from pelion_api import BasaltConfig, StreamTransport

HEADER = Path(__file__).resolve().parents[2] / "include" / "pelion_api.h"

# The key table of the configuration document, as the printed form shows it (the C++ tests hold
# the C constructor and the JSON reader to the same text).
DEFAULT_TEXT = (
    'BasaltConfig { receiver: ReceiverConfig { multicast: MulticastReceiverConfig { bind_addr: '
    '"0.0.0.0:5678", group_addr: "239.255.48.84", interface_addr: "192.168.1.100" }, '
    "batch_size: 32, recv_buffer_size: 4096, channel_capacity: 10, use_msg_timestamp: true }, "
    "dsp: DspConfig { vel_corr_factor: 1.0, bandwidth_hz: None, elevation_fov_deg: 30.0, "
    "peak_combine: PeakCombineConfig { twin_only: false, cluster_min_size: 1, beat_thresh_hz: "
    "None, beat_outlier_removal: true, snr_pre_threshold_enabled: true, "
    "snr_pre_threshold_max_db: 13.0, snr_pre_threshold_min_db: 10.0, "
    "snr_pre_threshold_slope_db_per_hz: 0.0000006 } }, rd_outlier: RdOutlierConfig { "
    "range_thresh_min_m: 0.1, range_thresh_max_m: 0.4, doppler_thresh_min_mps: 0.08, "
    "doppler_thresh_max_mps: 0.2, ref_range_m: 150.0 }, bounds: BoundsConfig { range_min: None, "
    "range_max: None, doppler_min: None, doppler_max: None, azimuth_deg_min: None, "
    "azimuth_deg_max: None, elevation_deg_min: None, elevation_deg_max: None }, spatial_filter: "
    "SpatialOutlierConfig { enabled: true, min_valid_neighbors: 1, point_cluster_size: 1, "
    "support_threshold: 1.0 }, elevation_interp: ElevationInterpConfig { range_threshold: 5.0, "
    "doppler_threshold: 0.25, missing_elevations: [] }, frame_assembler: FrameAssemblerConfig { "
    'filter_invalid_points: true }, eval: EvalConfig { enabled: false, report_dir: "./reports" '
    '}, sdl: SdlConfig { target_addr: "192.168.1.128:1234", timeout_sec: 5.0, max_retries: 5 }, '
    "observer_only: false, stream_transport: Unicast, publish: None }"
)

# Every key away from its default, and the setter call that has the same effect.
EVERY_KEY = {
    "receiver": {
        "multicast": {
            "bind_addr": "127.0.0.1:5679",
            "group_addr": "239.1.2.3",
            "interface_addr": "127.0.0.1",
        },
        "batch_size": 64,
        "recv_buffer_size": 9000,
        "channel_capacity": 20,
        "use_msg_timestamp": False,
    },
    "dsp": {
        "vel_corr_factor": 0.5,
        "bandwidth_hz": 6e9,
        "elevation_fov_deg": 25.5,
        "peak_combine": {
            "twin_only": True,
            "cluster_min_size": 3,
            "beat_thresh_hz": 25000,
            "beat_outlier_removal": False,
            "snr_pre_threshold_enabled": False,
            "snr_pre_threshold_max_db": 14.5,
            "snr_pre_threshold_min_db": 9.5,
            "snr_pre_threshold_slope_db_per_hz": 1e-6,
        },
    },
    "rd_outlier": {
        "range_thresh_min_m": 0.2,
        "range_thresh_max_m": 0.5,
        "doppler_thresh_min_mps": 0.1,
        "doppler_thresh_max_mps": 0.3,
        "ref_range_m": 120,
    },
    "bounds": {
        "range_min": 0.5,
        "range_max": 200,
        "doppler_min": -30,
        "doppler_max": 30,
        "azimuth_deg_min": -50,
        "azimuth_deg_max": 50,
        "elevation_deg_min": -12.5,
        "elevation_deg_max": 12.5,
    },
    "spatial_filter": {
        "enabled": False,
        "min_valid_neighbors": 2,
        "point_cluster_size": 3,
        "support_threshold": 0.75,
    },
    "elevation_interp": {"missing_elevations": [2, 34], "range_threshold": 4, "doppler_threshold": 0.5},
    "frame_assembler": {"filter_invalid_points": False},
    "eval": {"enabled": True, "report_dir": "/tmp/reports"},
    "sdl": {"target_addr": "127.0.0.1:12340", "timeout_sec": 2.5, "max_retries": 7},
    "observer_only": True,
    "stream_transport": "multicast",
}

EVERY_SETTER = [
    ("set_bind_addr", "127.0.0.1:5679"),
    ("set_group_addr", "239.1.2.3"),
    ("set_interface_addr", "127.0.0.1"),
    ("set_batch_size", 64),
    ("set_recv_buffer_size", 9000),
    ("set_receiver_channel_capacity", 20),
    ("set_use_msg_timestamp", False),
    ("set_vel_corr_factor", 0.5),
    ("set_bandwidth_hz", 6e9),
    ("set_elevation_fov_deg", 25.5),
    ("set_peak_combine_twin_only", True),
    ("set_peak_combine_cluster_min_size", 3),
    ("set_peak_combine_beat_thresh_hz", 25000),
    ("set_peak_combine_beat_outlier_removal", False),
    ("set_peak_combine_snr_pre_threshold_enabled", False),
    ("set_peak_combine_snr_pre_threshold_max_db", 14.5),
    ("set_peak_combine_snr_pre_threshold_min_db", 9.5),
    ("set_peak_combine_snr_pre_threshold_slope_db_per_hz", 1e-6),
    ("set_rd_outlier_range_thresh_min_m", 0.2),
    ("set_rd_outlier_range_thresh_max_m", 0.5),
    ("set_rd_outlier_doppler_thresh_min_mps", 0.1),
    ("set_rd_outlier_doppler_thresh_max_mps", 0.3),
    ("set_rd_outlier_ref_range_m", 120),
    ("set_range_min", 0.5),
    ("set_range_max", 200),
    ("set_doppler_min", -30),
    ("set_doppler_max", 30),
    ("set_azimuth_deg_min", -50),
    ("set_azimuth_deg_max", 50),
    ("set_elevation_deg_min", -12.5),
    ("set_elevation_deg_max", 12.5),
    ("set_spatial_filter_enabled", False),
    ("set_spatial_min_valid_neighbors", 2),
    ("set_spatial_point_cluster_size", 3),
    ("set_spatial_support_threshold", 0.75),
    ("set_interp_range_threshold", 4.0),
    ("set_interp_doppler_threshold", 0.5),
    ("set_missing_elevations", [2, 34]),
    ("set_keep_invalid_points", True),
    ("set_eval_mode", True),
    ("set_report_dir", "/tmp/reports"),
    ("set_fpga_target_addr", "127.0.0.1:12340"),
    ("set_sdl_timeout_sec", 2.5),
    ("set_sdl_max_retries", 7),
    ("set_observer_only", True),
    ("set_stream_transport", StreamTransport.Multicast),
]


def c_setter_names():
    """The Python names of the C setters declared in the public header."""
    return re.findall(r"^void basalt_config_(set_\w+)\(", HEADER.read_text(), re.MULTILINE)


def write(tmp_path, document, name="config.json"):
    path = tmp_path / name
    path.write_text(document if isinstance(document, str) else json.dumps(document))
    return path


def test_defaults_match_the_document_defaults(tmp_path):
    assert repr(BasaltConfig()) == DEFAULT_TEXT
    assert str(BasaltConfig()) == DEFAULT_TEXT
    assert repr(BasaltConfig.from_json(write(tmp_path, "{}"))) == DEFAULT_TEXT
    assert repr(BasaltConfig.from_json(str(write(tmp_path, "[]")))) == DEFAULT_TEXT


def test_one_setter_per_c_setter_each_reaching_its_field(tmp_path):
    names = c_setter_names()
    assert len(names) == 46
    assert [name for name, _ in EVERY_SETTER] == names

    config = BasaltConfig()
    for name, value in EVERY_SETTER:
        assert getattr(config, name)(value) is None
    loaded = BasaltConfig.from_json(write(tmp_path, EVERY_KEY))
    assert repr(config) == repr(loaded)
    assert repr(config) != DEFAULT_TEXT


def test_setters_with_rules():
    config = BasaltConfig()
    config.set_peak_combine_beat_thresh_hz(20000.0)
    assert "beat_thresh_hz: Some(20000.0)" in repr(config)
    config.set_peak_combine_beat_thresh_hz(-0.0)
    assert "beat_thresh_hz: None" in repr(config)
    config.set_bandwidth_hz(0.0)
    assert "bandwidth_hz: Some(0.0)" in repr(config)
    config.set_keep_invalid_points(True)
    assert "filter_invalid_points: false" in repr(config)
    # All values are kept, unlike the C setter's 128.
    config.set_missing_elevations(list(range(0, 200)))
    assert f"missing_elevations: [{', '.join(map(str, range(200)))}]" in repr(config)
    config.set_missing_elevations(())
    assert "missing_elevations: []" in repr(config)
    # Setters do not validate; the time-out is refused when a client is created.
    config.set_sdl_timeout_sec(float("nan"))
    assert "timeout_sec: NaN" in repr(config)


@pytest.mark.parametrize(
    "name, value, error, message",
    [
        ("set_bind_addr", 5678, TypeError, "argument 'v' must be str, not int"),
        ("set_report_dir", None, TypeError, "argument 'v' must be str, not NoneType"),
        ("set_batch_size", 2.0, TypeError, "argument 'v' must be int, not float"),
        ("set_batch_size", -1, OverflowError, "argument 'v' must be between 0 and"),
        ("set_sdl_max_retries", 256, OverflowError, "argument 'v' must be between 0 and 255"),
        ("set_spatial_min_valid_neighbors", "3", TypeError, "argument 'v' must be int, not str"),
        ("set_sdl_timeout_sec", "5", TypeError, "argument 'v' must be float, not str"),
        ("set_range_min", None, TypeError, "argument 'v' must be float, not NoneType"),
        ("set_observer_only", 1, TypeError, "argument 'v' must be bool, not int"),
        ("set_missing_elevations", [2, 256], OverflowError, "argument 'v' must be between 0 and 255"),
        ("set_missing_elevations", [2, "4"], TypeError, "argument 'v' must be int, not str"),
        ("set_missing_elevations", "24", TypeError, "argument 'v' must be list[int], not str"),
        ("set_stream_transport", 1, TypeError, "argument 'v' must be StreamTransport, not int"),
    ],
)
def test_wrong_values_raise_and_change_nothing(name, value, error, message):
    config = BasaltConfig()
    config.set_missing_elevations([2])
    before = repr(config)
    with pytest.raises(error, match=re.escape(message)):
        getattr(config, name)(value)
    assert repr(config) == before


def test_setters_take_one_argument_named_v():
    config = BasaltConfig()
    config.set_sdl_max_retries(v=9)
    assert "max_retries: 9" in repr(config)
    with pytest.raises(TypeError):
        config.set_sdl_max_retries()
    with pytest.raises(TypeError):
        config.set_sdl_max_retries(value=9)


def test_every_field_reads_back_as_the_property_named_like_its_setter(tmp_path):
    config = BasaltConfig()
    for name, value in EVERY_SETTER:
        getattr(config, name)(value)
    loaded = BasaltConfig.from_json(write(tmp_path, EVERY_KEY))
    for name, value in EVERY_SETTER:
        field = name.removeprefix("set_")
        expected = list(value) if isinstance(value, (list, tuple)) else value
        for read in (getattr(config, field), getattr(loaded, field)):
            assert read == expected, field
            if isinstance(value, bool):
                assert read is value, field  # not 1 or 0
    # Unset limits read None, and properties are read-only: setters change a configuration.
    default = BasaltConfig()
    assert default.range_max is None and default.peak_combine_beat_thresh_hz is None
    assert default.observer_only is False and default.stream_transport == StreamTransport.Unicast
    assert default.fpga_target_addr == "192.168.1.128:1234" and default.bind_addr == "0.0.0.0:5678"
    with pytest.raises(AttributeError):
        default.observer_only = True


@pytest.mark.parametrize("document", [
    '{"observer_only": true, "sdl": {"target_addr": "127.0.0.1:9"}}',
    '[{}, {}, {}, {}, {}, {}, {}, {}, ["127.0.0.1:9"], true]',  # positional form
    '\ufeff{"observer_only": true, "sdl": {"target_addr": "127.0.0.1:9"}}',  # byte-order mark
])
def test_fields_read_back_from_every_form_of_document(tmp_path, document):
    path = tmp_path / "config.json"
    path.write_bytes(document.encode("utf-8"))
    config = BasaltConfig.from_json(path)
    assert config.observer_only is True and config.fpga_target_addr == "127.0.0.1:9"


# A mistake in a configuration file, and what its reason must name.
CONFIG_MISTAKES = [
    ("typo", '{"sdl": {"target_adr": "127.0.0.1:1"}}',
     "sdl: unknown field `target_adr`, expected one of `target_addr`, `timeout_sec`, `max_retries` "
     "at line 1, column 36"),
    ("wrong type", '{"observer_only": "yes"}', 'observer_only: invalid type: string "yes", expected a boolean'),
    ("duplicate key", '{"sdl": {"timeout_sec": 1, "timeout_sec": 2}}', "sdl: duplicate field `timeout_sec`"),
    ("out of range", '{"sdl": {"max_retries": 300}}', "sdl.max_retries: invalid value: integer `300`"),
    ("not JSON", '{"receiver": {"channel_capacity": ', "parse error at line 1, column 35"),
]


@pytest.mark.parametrize("kind, document, reason", CONFIG_MISTAKES, ids=[m[0] for m in CONFIG_MISTAKES])
def test_a_mistake_keeps_its_message_and_chains_its_reason(tmp_path, kind, document, reason):
    import traceback

    path = write(tmp_path, document)
    with pytest.raises(ValueError) as raised:
        BasaltConfig.from_json(path)
    outermost = f"Failed to parse config file: {path}"
    assert str(raised.value) == outermost  # callers may compare it
    cause = raised.value.__cause__
    assert isinstance(cause, ValueError)
    assert str(cause).startswith(outermost + ": ") and reason in str(cause)
    shown = "".join(traceback.format_exception(raised.value))
    assert reason in shown and "direct cause" in shown


def test_a_missing_file_chains_the_systems_reason(tmp_path):
    missing = tmp_path / "missing.json"
    with pytest.raises(ValueError) as raised:
        BasaltConfig.from_json(missing)
    assert str(raised.value) == f"Failed to read config file: {missing}"
    assert str(raised.value.__cause__) == (f"Failed to read config file: {missing}: "
                                           "No such file or directory (os error 2)")


def test_a_refused_value_is_its_own_reason(tmp_path):
    path = write(tmp_path, {"receiver": {"recv_buffer_size": 10}})
    with pytest.raises(ValueError) as raised:
        BasaltConfig.from_json(path)
    assert "recv_buffer_size" in str(raised.value) and raised.value.__cause__ is None


def test_from_json_failures_raise_value_error_with_the_outermost_message(tmp_path):
    missing = tmp_path / "missing.json"
    with pytest.raises(ValueError) as raised:
        BasaltConfig.from_json(str(missing))
    assert str(raised.value) == f"Failed to read config file: {missing}"

    bad_key = write(tmp_path, {"sdl": {"timeout": 1}})
    with pytest.raises(ValueError) as raised:
        BasaltConfig.from_json(bad_key)
    assert str(raised.value) == f"Failed to parse config file: {bad_key}"

    invalid = write(tmp_path, {"sdl": {"timeout_sec": 30.0001}})
    with pytest.raises(ValueError) as raised:
        BasaltConfig.from_json(invalid)
    assert str(raised.value) == "invalid sdl.timeout_sec: 30.0001 (must be finite, > 0, and <= 30)"

    with pytest.raises(TypeError):
        BasaltConfig.from_json(3)


def test_stream_transport_members():
    assert int(StreamTransport.Unicast) == 0
    assert int(StreamTransport.Multicast) == 1
    assert StreamTransport.Unicast == 0
    assert StreamTransport.Multicast != 0
    assert StreamTransport.Multicast == StreamTransport.Multicast
    assert StreamTransport.Unicast != StreamTransport.Multicast
    assert StreamTransport.Unicast != "Unicast"
    assert {StreamTransport.Multicast: "m"}[StreamTransport.Multicast] == "m"
    assert str(StreamTransport.Unicast) == "StreamTransport.Unicast"
    assert repr(StreamTransport.Multicast) == "StreamTransport.Multicast"
    with pytest.raises(TypeError):
        StreamTransport.Unicast < StreamTransport.Multicast
    with pytest.raises(TypeError):
        StreamTransport.Multicast > 0


def test_documentation():
    assert BasaltConfig.__doc__.startswith("Configuration for the Basalt LiDAR pipeline.\n")
    assert "network.push_dest_ip" in StreamTransport.__doc__
    for name in c_setter_names():
        doc = getattr(BasaltConfig, name).__doc__
        assert doc.startswith(f"{name}(self, v: "), doc
        assert "Default: " in doc, name
    observer = BasaltConfig.set_observer_only.__doc__
    for phrase in ("no SDL commands", "no time-sync", "no comms-health probing", "Multicast",
                   "exactly one primary"):
        assert phrase in observer
    transport = BasaltConfig.set_stream_transport.__doc__
    for phrase in ("Unicast", "replies only to this client", "Multicast", "several", "observers ignore it"):
        assert phrase in transport


def test_registered_between_the_points_client_and_the_recorder():
    names = list(vars(pelion_api))
    order = [names.index(n) for n in ("PelionClient", "BasaltConfig", "StreamTransport", "PelionRecorder")]
    assert order == sorted(order)


def test_example_configuration_loads():
    example = Path(__file__).resolve().parents[2] / "examples" / "config" / "simulator.json"
    config = repr(BasaltConfig.from_json(example))
    assert 'target_addr: "127.0.0.1:12340"' in config
    assert 'bind_addr: "127.0.0.1:' in config
