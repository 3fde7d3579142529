// CPU cost of the RTU slave's request path, without the line: a complete frame through the
// request checks, the holding-register handler on a real register map, and the reply encoding.
#include <benchmark/benchmark.h>

#include <optional>

#include "modbus/holding_registers.hpp"
#include "modbus/rtu.hpp"
#include "model/register_map.hpp"
#include "model/unit_registers.hpp"
#include "no_downlinks.hpp"
#include "util/log.hpp"

namespace {

using kestor::modbus::AppendCrc;
using kestor::modbus::FrameAssembler;
using kestor::modbus::HandleFrame;

using bench::NoDownlinks;

std::vector<std::uint8_t> Request(std::vector<std::uint8_t> f) {
  AppendCrc(f);
  return f;
}

// A map as a busy gateway has it: a few hundred uplink values, ages and downlink cells.
void Fill(kestor::RegisterMap& map) {
  for (std::uint16_t a = 0; a < 400; ++a) map.Set(a, a);
  for (std::uint16_t a = 400; a < 450; ++a) map.SetAge(a);
  for (std::uint16_t a = 450; a < 460; ++a) map.InitDownlinkRegister(a, "downlink-var");
}

void BM_Read125(benchmark::State& state) {
  kestor::log::SetLevel(kestor::Level::kInfo);
  kestor::RegisterMap map;
  Fill(map);
  NoDownlinks dl;
  auto handler = kestor::modbus::HandleHoldingRegisters(map, dl, "server");
  const auto request = Request({7, 3, 0, 100, 0, 125});
  for (auto _ : state) {
    auto outcome = HandleFrame(request, 7, handler);
    benchmark::DoNotOptimize(outcome.reply.data());
  }
}
BENCHMARK(BM_Read125);

void BM_Read10(benchmark::State& state) {
  kestor::RegisterMap map;
  Fill(map);
  NoDownlinks dl;
  auto handler = kestor::modbus::HandleHoldingRegisters(map, dl, "server");
  const auto request = Request({7, 3, 0, 0, 0, 10});
  for (auto _ : state) {
    auto outcome = HandleFrame(request, 7, handler);
    benchmark::DoNotOptimize(outcome.reply.data());
  }
}
BENCHMARK(BM_Read10);

// A 10-register read through the unit table the serving engines keep: one unit of 500 registers
// (the block at 250), or 50 units (mappings with a unitId) of 10 registers each, the request for
// one in the middle. The difference is what units add to a request.
void ReadThroughUnits(benchmark::State& state, bool fifty_units) {
  kestor::RegisterMap default_map;
  kestor::UnitRegisterMaps units(default_map, 7);
  if (fifty_units) {
    for (std::uint8_t u = 10; u < 60; ++u) {
      units.AddUnit(u);
      for (std::uint16_t a = 0; a < 10; ++a) units.Find(u)->Set(a, a);
    }
  } else {
    for (std::uint16_t a = 0; a < 500; ++a) default_map.Set(a, a);
  }
  NoDownlinks dl;
  kestor::modbus::UnitHandlers handlers(units, 7, dl, "server", false);
  const auto request = fifty_units ? Request({35, 3, 0, 0, 0, 10}) : Request({7, 3, 0, 250, 0, 10});
  for (auto _ : state) {
    auto outcome = HandleFrame(request, handlers.Slave());
    handlers.Slave().AfterReply();
    benchmark::DoNotOptimize(outcome.reply.data());
  }
}
void BM_Read10InOneUnitOf500(benchmark::State& state) { ReadThroughUnits(state, false); }
void BM_Read10InOneOf50Units(benchmark::State& state) { ReadThroughUnits(state, true); }
BENCHMARK(BM_Read10InOneUnitOf500);
BENCHMARK(BM_Read10InOneOf50Units);

// The engine's whole receive path for one request: assembly from the bytes read, then handling.
void BM_AssembleAndRead125(benchmark::State& state) {
  kestor::RegisterMap map;
  Fill(map);
  NoDownlinks dl;
  auto handler = kestor::modbus::HandleHoldingRegisters(map, dl, "server");
  const auto request = Request({7, 3, 0, 100, 0, 125});
  FrameAssembler assembler(kestor::modbus::CharacterTime(115200));
  for (auto _ : state) {
    assembler.Feed(request, FrameAssembler::Clock::now());
    auto frame = assembler.TakeFrame();
    auto outcome = HandleFrame(*frame, 7, handler);
    benchmark::DoNotOptimize(outcome.reply.data());
  }
}
BENCHMARK(BM_AssembleAndRead125);

void BM_WriteMultiple10(benchmark::State& state) {
  kestor::RegisterMap map;
  Fill(map);
  NoDownlinks dl;
  auto handler = kestor::modbus::HandleHoldingRegisters(map, dl, "server");
  std::vector<std::uint8_t> f{7, 16, 0x01, 0xC2, 0, 10, 20};
  for (int i = 0; i < 20; ++i) f.push_back(static_cast<std::uint8_t>(i));
  const auto request = Request(f);
  for (auto _ : state) {
    auto outcome = HandleFrame(request, 7, handler);
    benchmark::DoNotOptimize(outcome.reply.data());
  }
}
BENCHMARK(BM_WriteMultiple10);

void BM_Crc256(benchmark::State& state) {
  std::vector<std::uint8_t> data(256);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  for (auto _ : state) benchmark::DoNotOptimize(kestor::modbus::Crc16(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 256);
}
BENCHMARK(BM_Crc256);

}  // namespace

BENCHMARK_MAIN();
