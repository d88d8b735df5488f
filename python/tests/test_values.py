"""Measurement and Settings as values; the settings the sensor cannot do;
the estimate's heater and repeated measurements."""

import copy
import dataclasses
import datetime
import pickle
import warnings

import pytest

import bme680

T0 = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)


def test_values_compare_copy_and_pickle():
    with bme680.Sensor.simulated() as sensor:
        m = sensor.measure()
    s = bme680.Settings(filter=7, ambient_c=25.7)
    for value in (m, s):
        assert pickle.loads(pickle.dumps(value)) == value
        assert copy.copy(value) == value and copy.deepcopy(value) == value
    assert bme680.Settings() == bme680.Settings() and bme680.Settings() != s
    assert s.ambient_c == 25.7
    assert hash(bme680.Settings()) == hash(bme680.Settings())
    assert repr(m).startswith("Measurement(time=datetime.datetime(") and "temperature_c=26.67" in repr(m)
    assert "\n" not in repr(m)


def test_a_measurement_made_from_a_log_line_renders_as_the_tool_does():
    m = bme680.Measurement(time=T0, temperature_c=21.5, pressure_hpa=1013.25, humidity_pct=40.0, gas_ohm=50000.4,
                           gas_valid=True, heat_stable=True)
    assert m.pressure_pa == 101325.0
    assert m.dew_point_c == pytest.approx(7.32, abs=0.01)
    d = m.as_dict()
    assert d["time"] == "2026-01-01T00:00:00.000Z"
    assert (d["gas_ohm"], type(d["gas_ohm"])) == (50000, int)
    assert type(d["temperature_c"]) is float and d["dew_point_c"] == pytest.approx(7.32, abs=0.01)
    bare = bme680.Measurement(time=T0)
    assert bare.as_dict()["gas_ohm"] is None and bare.dew_point_c is None and bare.pressure_pa is None
    with pytest.raises(TypeError):
        bme680.Measurement(T0)  # keywords only


@pytest.mark.parametrize("kwargs, says", [
    ({"heater_ms": 5000}, "heats for 4032 ms"),
    ({"heater_target_c": 100}, "runs at 200 °C"),
    ({"heater_target_c": 450}, "runs at 400 °C"),
])
def test_settings_the_sensor_clamps_warn_at_the_callers_line(kwargs, says):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        bme680.Settings(**kwargs)
    assert len(caught) == 1 and caught[0].category is UserWarning and says in str(caught[0].message)
    assert caught[0].filename == __file__


def test_no_warning_for_the_heater_without_gas():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        bme680.Settings(gas=False, heater_ms=5000)


def test_no_device_is_an_os_error_with_the_errno_of_the_open():
    with pytest.raises(bme680.NoDeviceError) as e:
        bme680.Sensor.i2c(bus=99)
    assert isinstance(e.value, OSError) and e.value.errno == 2 and "/dev/i2c-99" in str(e.value)


def test_the_estimate_refuses_another_heater_and_ignores_a_repeated_measurement():
    with bme680.Sensor.simulated() as sensor:
        aq = bme680.AirQuality(sensor)
        with pytest.raises(ValueError, match="heater ran at 300 °C for 150 ms; this estimate is for 320 °C"):
            aq.update(sensor.measure(bme680.Settings(heater_target_c=300)))
        first = bme680.Measurement(time=T0, temperature_c=22, humidity_pct=45, gas_ohm=30000, gas_valid=True,
                                   heat_stable=True)
        for minute in range(0, 10):
            m = aq.update(dataclass_at(first, minute))
            aq.update(m)  # the same one again: no new warm-up
        assert (aq.status, aq.confidence, aq.static_index, aq.voc_equivalent_ppm) == ("burn_in", 1, None, None)
        assert (m.air_quality_status, m.air_quality_confidence) == ("burn_in", 1)
        with pytest.raises(ValueError, match="window_days is 0.5"):
            bme680.AirQuality(sensor, window_days=0.5)


def dataclass_at(m, minute):
    return dataclasses.replace(m, time=m.time + datetime.timedelta(minutes=minute))
