// Every configuration record built from a nymea object. Input: byte 0 picks the record,
// the rest is the object (JSON, as the client hands it on).

#include "sorvex/configurations.h"

#include "fuzz_support.h"

namespace {

using namespace sorvex::configurations;

template <class R>
void build(const Json& object) {
  (void)to_nymea(from_nymea<R>(object));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto object = sorvex::fuzz::document(data + 1, size - 1);
  if (!object) return 0;
  sorvex::fuzz::expect_only_our_errors([&] {
    switch (data[0] % 9) {
      case 0: build<DevConfigPvSurplus>(*object); break;
      case 1: build<ChargingConfiguration>(*object); break;
      case 2: build<ChargingOptimizationConfiguration>(*object); break;
      case 3: build<BatteryConfiguration>(*object); break;
      case 4: build<HeatingRodConfiguration>(*object); break;
      case 5: build<SwitchConfiguration>(*object); break;
      case 6: build<HeatingConfiguration>(*object); break;
      case 7: build<PriolistEntry>(*object); break;
      case 8: (void)EmsConfiguration::from_nymea_data(*object).to_nymea_dict(); break;
    }
  });
  return 0;
}
