// The C interface of the simulated sensor.
#include "bme680/sim/simulated_sensor.h"

#include <new>

#include "bme680/sim/simulated_sensor.hpp"

// The sensor is declared before the member built from it, since members are initialised in order
// of declaration. Logging is off so that long runs do not pile up calls.
struct bme680_sim {
    explicit bme680_sim(bme680_bus_kind kind) : sensor(kind), active(sensor) { sensor.set_logging(false); }
    bme680::sim::SimulatedSensor sensor;
    bme680::ActiveBus active;
};

extern "C" {

bme680_sim *bme680_sim_create(bme680_bus_kind kind) {
    // Gives null when there is no memory for the object. The caller owns the result and ends it
    // with bme680_sim_destroy.
    return new (std::nothrow) bme680_sim(kind);
}

void bme680_sim_destroy(bme680_sim *sim) {
    // Null is fine here: deleting it does nothing.
    delete sim;
}

bme680_device bme680_sim_device(const bme680_sim *sim, uint8_t bus_address) {
    return sim->sensor.make_device(bus_address);
}

uint8_t bme680_sim_reg(const bme680_sim *sim, uint8_t reg) {
    return sim->sensor.reg(reg);
}

void bme680_sim_set_reg(bme680_sim *sim, uint8_t reg, uint8_t value) {
    sim->sensor.set_reg(reg, value);
}

uint64_t bme680_sim_now_ms(const bme680_sim *sim) {
    return sim->sensor.now_ms();
}

size_t bme680_sim_bus_calls(const bme680_sim *sim) {
    return sim->sensor.bus_calls();
}

void bme680_sim_fail_from(bme680_sim *sim, size_t from, int8_t status) {
    // Just the status is set; how the fault treats the data stays at the default of Fault.
    bme680::sim::Fault fault;
    fault.status = status;
    sim->sensor.fail_from(from, fault);
}

void bme680_sim_clear_faults(bme680_sim *sim) {
    sim->sensor.clear_faults();
}

void bme680_sim_set_stuck(bme680_sim *sim, int stuck) {
    sim->sensor.set_stuck(stuck != 0);
}

}  // extern "C"
