// The test forecast file: PV and electric demand forecasts from a local CSV file, for
// tests and demonstrations without the forecast services.

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvex/ems.h"
#include "sorvex/optimizer.h"
#include "sorvex/optimizer/safe_file.h"
#include "sorvex/py_format.h"

namespace sorvex::optimizer {

namespace {

using Row = std::vector<std::string>;

std::string read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw os_error(errno, path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  return read_to_end(fd, path);
}

// The rows of a CSV text by the rules of Python's csv module (its default dialect):
// fields separated by ",", a field that starts with '"' runs to the next lone '"' (a
// doubled one stands for one, line breaks included), a row ends at LF, CR LF or CR. An
// empty line is a row of no fields. ValueError for a quoted field that never ends.
std::vector<Row> parse_csv(std::string_view text) {
  std::vector<Row> rows;
  std::size_t i = 0;
  const std::size_t n = text.size();
  const auto at_line_end = [&] { return i >= n || text[i] == '\n' || text[i] == '\r'; };
  while (i < n) {
    Row row;
    if (!at_line_end()) {
      for (;;) {
        std::string field;
        if (text[i] == '"') {
          ++i;
          for (;;) {
            if (i >= n) throw ValueError("unexpected end of data");
            if (text[i] == '"') {
              if (i + 1 < n && text[i + 1] == '"') {
                field += '"';
                i += 2;
                continue;
              }
              ++i;
              break;
            }
            field += text[i++];
          }
        }
        while (!at_line_end() && text[i] != ',') field += text[i++];
        row.push_back(std::move(field));
        if (i < n && text[i] == ',') {
          ++i;
          continue;
        }
        break;
      }
    }
    if (i < n && text[i] == '\r') ++i;
    if (i < n && text[i] == '\n') ++i;
    rows.push_back(std::move(row));
  }
  return rows;
}

// A decimal number with optional blanks around it, as Python's float() reads it, but
// only a finite one. ValueError otherwise.
double finite_number(const std::string& field) {
  const auto fail = [&] { return ValueError("could not convert string to float: " + py_format::str_repr(field)); };
  std::size_t begin = field.find_first_not_of(" \t\n\r\f\v");
  const std::size_t end = field.find_last_not_of(" \t\n\r\f\v");
  if (begin == std::string::npos) throw fail();
  if (field[begin] == '+' && begin < end && field[begin + 1] != '-' && field[begin + 1] != '+') ++begin;
  double value = 0;
  const char* first = field.data() + begin;
  const char* last = field.data() + end + 1;
  const auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last) throw fail();
  if (!std::isfinite(value)) {
    throw ValueError("The test forecast value " + py_format::str_repr(field) + " is not a finite number");
  }
  return value;
}

}  // namespace

void Plenar::_load_test_forecast_from_file() {
  const Clock& clock = ems_instance.clock();
  const DateTime reference = clock.local_now();
  const std::vector<Row> rows = parse_csv(read_whole_file(test_forecast_file));

  std::vector<Number> upcoming_pv;
  std::vector<Number> upcoming_demand;
  std::vector<Number> earlier_pv;
  std::vector<Number> earlier_demand;
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const Row& row = rows[index];
    if (row.size() != 3) {
      throw ValueError(fmt::format("Row {} of the test forecast file {} has {} fields, expected 3", index + 1,
                                   test_forecast_file, row.size()));
    }
    // Every row is taken on today's date: only its time of day counts.
    const DateTime today = clock.local_now();
    const std::string time_text = fmt::format("{:04}-{:02}-{:02}", today.year, today.month, today.day) +
                                  (row[0].size() > 10 ? row[0].substr(10) : std::string());
    const DateTime time = DateTime::fromisoformat(time_text);
    if (time.utc_offset) throw TypeError("can't compare offset-naive and offset-aware datetimes");
    const double pv = finite_number(row[1]);
    const double demand = finite_number(row[2]);
    if (time >= reference) {
      upcoming_pv.emplace_back(pv);
      upcoming_demand.emplace_back(demand);
    } else {
      earlier_pv.emplace_back(pv);
      earlier_demand.emplace_back(demand);
    }
  }
  upcoming_pv.insert(upcoming_pv.end(), earlier_pv.begin(), earlier_pv.end());
  upcoming_demand.insert(upcoming_demand.end(), earlier_demand.begin(), earlier_demand.end());
  pv_conf.forecast = std::move(upcoming_pv);
  e_demand = std::move(upcoming_demand);
}

}  // namespace sorvex::optimizer
