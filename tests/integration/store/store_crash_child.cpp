// Saves the store in a loop until killed. Every save holds one generation n everywhere: each
// device document carries "seq": n, every register holds n, every activation counts n, so a file
// that mixes two saves is easy to see. Usage: store_crash_child <data dir>
#include <fmt/format.h>

#include <iostream>

#include "store/store.hpp"
#include "util/log.hpp"

int main(int argc, char** argv) {
  using namespace kestor;
  if (argc != 2) {
    std::cerr << "usage: store_crash_child <data dir>\n";
    return 2;
  }
  log::SetLevel(Level::kWarning);  // no per-uplink lines; load warnings still show
  Config config;
  config.data_dir = argv[1];
  Store store(config);
  store.LoadStore();
  const std::string pad(300, 'x');
  for (std::uint32_t n = 1;; ++n) {
    for (int d = 0; d < 200; ++d) {
      auto st = store.SaveDeviceData(fmt::format("dev{:03d}", d),
                                     fmt::format(R"({{"fPort":1,"seq":{},"pad":"{}"}})", n, pad));
      if (!st) {
        std::cerr << st.error().Message() << "\n";
        return 1;
      }
    }
    for (std::uint16_t r = 0; r < 100; ++r) store.RegisterMap().Set(r, static_cast<std::uint16_t>(n));
    for (int a = 0; a < 10; ++a) {
      DeviceActivation act;
      act.dev_eui = {1, 2, 3, 4, 5, 6, 7, static_cast<std::uint8_t>(a)};
      act.f_cnt_up = n;
      store.Activations().Set(fmt::format("{:016x}", a), act);
    }
    if (auto st = store.SaveStore(); !st) {
      std::cerr << st.error().Message() << "\n";
      return 1;
    }
    if (n == 1) std::cout << "first save done" << std::endl;
  }
}
