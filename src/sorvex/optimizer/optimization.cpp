// The optimization call: the request bodies dumped, sent, and the answer kept.

#include <string>
#include <utility>

#include "sorvex/optimizer.h"
#include "sorvex/optimizer/safe_file.h"
#include "sorvex/py_format.h"

namespace sorvex::optimizer {

void Plenar::update_optimization() {
  // opti_conf is filled only by prepare_confs, so this must run after it; update_all keeps that
  // order.
  if (!opti_conf) throw RuntimeError("No optimization request has been prepared");
  // The body is serialised once, so the dumped pv file holds exactly the text that is sent.
  const std::string body = py_json_dumps(opti_conf->get_json());
  if (dump_opti_data) {
    write_file_or_warn(log_, files_dir / "last_sorvex_opti_pv_data.json", body);
    write_file_or_warn(log_, files_dir / "last_sorvex_opti_heatdemand_data.json",
                       py_json_dumps(floor_heating_conf.to_dict()));
    write_file_or_warn(log_, files_dir / "last_sorvex_opti_edemand_data.json", py_json_dumps(e_demand_conf.to_dict()));
  }
  const PlenarUrls endpoint = legacy_endpoint ? PlenarUrls::LEGACY_PV_OPTIMIZED : PlenarUrls::SG_PV_OPTIMIZED;
  // POST gives no value when there is no usable answer; opti_out is then cleared rather than left
  // at the previous answer, and update_all relies on that to keep the old optimisation time.
  std::optional<Json> answer = POST(value(endpoint), body);
  if (answer) {
    opti_out = SgPvOptimizedResponse{std::move(*answer)};
  } else {
    opti_out.reset();
  }
  log_.debug("Updated optimization");
}

}  // namespace sorvex::optimizer
