// The rules that read the NAT's port allocation, on entries written by hand.
#include "diag/ports.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "diag/address.h"

namespace diag {
namespace {

// Two addresses from a range reserved for documentation; the tests only need them to differ.
const Ipv4Address kPublic{203, 0, 113, 7};
const Ipv4Address kOtherPublic{203, 0, 113, 8};

// The address defaults to kPublic, so a row names one only where a change of address matters.
NewMapping at(uint16_t localPort, uint16_t mappedPort, Ipv4Address address = kPublic) {
  return {.localPort = localPort, .mapped = base::Ipv4Endpoint{address, mappedPort}};
}
// Leaves `mapped` empty, which is how classifyPorts recognises a binding without an answer.
NewMapping lost(uint16_t localPort) { return {.localPort = localPort}; }

// Each row sits on or near a threshold of classifyPorts, so changing a limit or the order of the
// rules should show up here. The row for step 3 has deltas 3, 6, 3, 3, 3: four equal ones suffice
// although the 6 disagrees. The gap row keeps only 1, 1, 1, which is below the four that both the
// sequential and the random rule need.
TEST(PortPatternTest, NamesAPatternOnlyWhereTheRuleHolds) {
  const struct {
    const char* what;
    std::vector<NewMapping> entries;
    // The step stays 0 unless a row sets it, so rows without a sequential pattern also check that
    // no step is reported.
    PatternVerdict verdict;
  } rows[] = {
      {"every port kept, on two addresses",
       {at(5000, 5000), at(5000, 5000, kOtherPublic), at(6001, 6001), at(7002, 7002)},
       {.pattern = PortPattern::kPreserved}},
      {"three kept are too few",
       {at(5000, 5000), at(6001, 6001), at(7002, 7002)},
       {.pattern = PortPattern::kNoPattern}},
      {"step 1 throughout",
       {at(5000, 40000), at(5000, 40001), at(5000, 40002), at(6001, 40003), at(6002, 40004)},
       {.pattern = PortPattern::kSequential, .step = 1}},
      // Another device's mapping in between makes one delta twice the step.
      {"step 3 with one mapping of another device between",
       {at(5000, 40000), at(5000, 40003), at(6001, 40009), at(6002, 40012), at(6003, 40015),
        at(6004, 40018)},
       {.pattern = PortPattern::kSequential, .step = 3}},
      {"a downward step",
       {at(5000, 60000), at(5000, 59998), at(6001, 59996), at(6002, 59994), at(6003, 59992)},
       {.pattern = PortPattern::kSequential, .step = -2}},
      // A lost answer breaks the chain: no delta across it.
      {"step 1 with a gap leaves three deltas",
       {at(5000, 40000), at(5000, 40001), lost(6001), at(6002, 40003), at(6003, 40004),
        at(6004, 40005)},
       {.pattern = PortPattern::kNoPattern}},
      {"random",
       {at(5000, 40000), at(5000, 51234), at(6001, 2345), at(6002, 33333), at(6003, 12000),
        at(6004, 12001)},
       {.pattern = PortPattern::kRandom}},
      {"random with one delta repeated",
       {at(5000, 40000), at(5000, 40100), at(6001, 40200), at(6002, 1000), at(6003, 62000)},
       {.pattern = PortPattern::kRandom}},
      // Three of a kind is neither random nor four of a kind.
      {"three deltas agree",
       {at(5000, 40000), at(5000, 40005), at(6001, 40010), at(6002, 40015), at(6003, 1000),
        at(6004, 62000)},
       {.pattern = PortPattern::kNoPattern}},
      // The same port for every new mapping is not a step.
      {"one port for all, not the local one",
       {at(5000, 40000), at(5001, 40000), at(6001, 40000), at(6002, 40000), at(6003, 40000)},
       {.pattern = PortPattern::kNoPattern}},
      {"nothing answered",
       {lost(1), lost(2), lost(3), lost(4), lost(5)},
       {.pattern = PortPattern::kNoPattern}},
  };
  // EXPECT_EQ rather than ASSERT_EQ, so one failing row does not hide the rows after it.
  for (const auto& row : rows) EXPECT_EQ(classifyPorts(row.entries), row.verdict) << row.what;
}

// Order is part of the expectation, because classifyPorts subtracts neighbours and a reordered
// list would give other deltas.
TEST(PortPatternTest, TakesTheDetectionsNewMappingsInOrder) {
  const base::Ipv4Endpoint e1{kPublic, 40000};
  const base::Ipv4Endpoint e2{kPublic, 40001};
  const base::Ipv4Endpoint e3{kOtherPublic, 40000};
  // The third endpoint has the first one's port on another address and must still count as new:
  // the whole endpoint is compared, not the port alone.
  EXPECT_EQ(detectionMappings(5000, e1, e2, e3),
            (std::vector{at(5000, 40000), at(5000, 40001), at(5000, 40000, kOtherPublic)}));
  // A's two ports share one mapping under an address-dependent NAT.
  EXPECT_EQ(detectionMappings(5000, e1, e1, e2), (std::vector{at(5000, 40000), at(5000, 40001)}));
  // The repeat of E1 is not next to the original, so a check against the previous entry alone
  // would wrongly keep it.
  EXPECT_EQ(detectionMappings(5000, e1, e2, e1), (std::vector{at(5000, 40000), at(5000, 40001)}));
}

// E1 stays fixed while E2 and E3 vary, since both are judged against it.
TEST(PortPatternTest, TellsWhatChangedBetweenTheBindings) {
  const base::Ipv4Endpoint e1{kPublic, 40000};
  // In the last row E2 moves only the port and E3 only the address, yet the verdict names both.
  // The row before it leaves E2 unchanged, so a change seen in E3 alone must be enough.
  const struct {
    base::Ipv4Endpoint e2, e3;
    BindingChange change = BindingChange::kNone;
  } rows[] = {
      {e1, e1, BindingChange::kNone},
      {e1, {kPublic, 40001}, BindingChange::kPort},
      {{kPublic, 40001}, {kPublic, 40002}, BindingChange::kPort},
      {e1, {kOtherPublic, 40000}, BindingChange::kAddress},
      {{kPublic, 40001}, {kOtherPublic, 40000}, BindingChange::kAddressAndPort},
  };
  // The endpoints are printed on failure because these rows carry no description.
  for (const auto& row : rows) {
    EXPECT_EQ(changeBetween(e1, row.e2, row.e3), row.change)
        << row.e2.toString() << " " << row.e3.toString();
  }
}

}  // namespace
}  // namespace diag
