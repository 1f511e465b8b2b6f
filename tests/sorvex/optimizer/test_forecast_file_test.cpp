// The test forecast file: both forecasts from a local CSV file, rotated to start at the
// present time of day.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "forecast_test_support.h"
#include "support/fake_https_client.h"

namespace sorvex::optimizer {
namespace {

using sorvex::testing::FakeHttpsClient;
using testing::ForecastHousehold;

class TestForecastFile : public ForecastHousehold {
 protected:
  void SetUp() override {
    ForecastHousehold::SetUp();
    plenar().https_client = fake;
    plenar().test_forecast = true;
    plenar().test_forecast_file = dir.file("forecast.csv");
    // 14:07 local, a day after the file was recorded.
    clock.set_time(DateTime::make(2025, 1, 15, 14, 7).timestamp());
  }
  void write(const std::string& text) {
    std::ofstream out(plenar().test_forecast_file, std::ios::binary);
    out << text;
  }
  // 96 rows from 00:00 to 23:45 of another day: PV = the row's index, demand = 10 × it.
  static std::string day_of_rows() {
    std::string text;
    for (int i = 0; i < 96; ++i) {
      text += fmt::format("2023-05-02 {:02}:{:02}:00,{},{}\n", i / 4, i % 4 * 15, i, i * 10);
    }
    return text;
  }
  std::shared_ptr<FakeHttpsClient> fake = std::make_shared<FakeHttpsClient>();
};

TEST_F(TestForecastFile, RowsStartAtThePresentTimeOfDay) {
  write(day_of_rows());
  plenar()._load_test_forecast_from_file();
  const auto& pv = plenar().pv_conf.forecast;
  const auto& demand = plenar().e_demand;
  ASSERT_EQ(pv.size(), 96u);
  ASSERT_EQ(demand.size(), 96u);
  // Entry 0 is the 14:15 row (57), 38 the 23:45 row, 39 the 00:00 row, 95 the 14:00 row.
  EXPECT_EQ(pv[0], Number(57.0));
  EXPECT_EQ(pv[38], Number(95.0));
  EXPECT_EQ(pv[39], Number(0.0));
  EXPECT_EQ(pv[95], Number(56.0));
  EXPECT_EQ(demand[0], Number(570.0));
  EXPECT_EQ(demand[95], Number(560.0));
  EXPECT_FALSE(pv[0].is_integer());

  // At exactly 14:15:00 the 14:15 row comes first.
  clock.set_time(DateTime::make(2025, 1, 15, 14, 15).timestamp());
  plenar()._load_test_forecast_from_file();
  EXPECT_EQ(plenar().pv_conf.forecast[0], Number(57.0));
}

TEST_F(TestForecastFile, CsvForms) {
  // Quotes, CRLF, blanks around values, a "T" separator, rows out of time order.
  write("\"2023-05-02T15:00:00\",\" 1.5 \",2\r\n2023-05-02 09:00,3,4e0\r\n2023-05-02 16:00:00,5,6\r\n");
  plenar()._load_test_forecast_from_file();
  EXPECT_EQ(plenar().pv_conf.forecast, (std::vector<Number>{Number(1.5), Number(5.0), Number(3.0)}));
  EXPECT_EQ(plenar().e_demand, (std::vector<Number>{Number(2.0), Number(6.0), Number(4.0)}));
}

TEST_F(TestForecastFile, BadFilesChangeNothing) {
  plenar().pv_conf.forecast = {Number(9.0)};
  plenar().e_demand = {Number(8.0)};
  const auto load = [this] { plenar()._load_test_forecast_from_file(); };
  {
    SCOPED_TRACE("a blank line at the end");
    write(day_of_rows() + "\n");
    EXPECT_THROW(load(), ValueError);
  }
  {
    SCOPED_TRACE("a header");
    write("time,pv,demand\n" + day_of_rows());
    EXPECT_THROW(load(), ValueError);
  }
  {
    SCOPED_TRACE("a time with an offset");
    write("2023-05-02 00:00:00+01:00,1,2\n");
    EXPECT_THROW(load(), TypeError);
  }
  {
    SCOPED_TRACE("two fields");
    write("2023-05-02 00:00:00,1\n");
    EXPECT_THROW(load(), ValueError);
  }
  {
    SCOPED_TRACE("a value that is no finite number");
    write("2023-05-02 00:00:00,nan,2\n");
    EXPECT_THROW(load(), ValueError);
    write("2023-05-02 00:00:00,1,inf\n");
    EXPECT_THROW(load(), ValueError);
  }
  {
    SCOPED_TRACE("no file");
    plenar().test_forecast_file = dir.file("missing.csv");
    EXPECT_THROW(load(), RuntimeError);
  }
  EXPECT_EQ(plenar().pv_conf.forecast, std::vector<Number>{Number(9.0)});
  EXPECT_EQ(plenar().e_demand, std::vector<Number>{Number(8.0)});
}

TEST_F(TestForecastFile, TestModeAsksNoService) {
  write(day_of_rows());
  start_period(DateTime::make(2025, 1, 15, 14, 0));
  plenar().set_photovoltaic_confs(demo_arrays());
  plenar().update_pv_forecast();
  plenar().update_electric_demand();
  EXPECT_TRUE(fake->requests.empty());
  EXPECT_EQ(plenar().pv_conf.forecast[0], Number(57.0));
  EXPECT_EQ(plenar().e_demand[0], Number(570.0));
}

}  // namespace
}  // namespace sorvex::optimizer
