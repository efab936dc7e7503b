// Console reporter that also keeps each benchmark's adjusted real time (ns),
// so a program can print ratios against a floor measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // 0 when the benchmark did not run (filtered out).
  double ns(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }
  // "what: 1.23x (at most 1.5x)" when both ran.
  void print_ratio(const char* what, const std::string& name, const std::string& floor,
                   double limit) const {
    const double n = ns(name), f = ns(floor);
    if (n > 0 && f > 0) printf("%s: %.4gx (at most %.4gx)\n", what, n / f, limit);
  }

 private:
  std::map<std::string, double> ns_;
};
