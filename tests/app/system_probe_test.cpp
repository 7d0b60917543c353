/*
 * Tests memory and adapter probing: parse_meminfo turning meminfo-style text into byte counts,
 * memory_status on the running machine, and choose_adapter ranking graphics adapters. It also
 * covers probe_gpus laying the chosen adapter over memory figures, and the two byte formatters.
 * The table tests pin exact rules, while the machine tests only check consistency with whatever
 * list_adapters reports.
 */
#include "app/system_probe.h"

#include <gtest/gtest.h>

#include "platform/memory_probe.h"

namespace pimlet::win {
namespace {

constexpr std::uint64_t gib = 1073741824ULL;

TEST(ParseMeminfo, TotalAndAvailableInBytes) {
  const std::string typical =
      "MemTotal:       16318412 kB\nMemFree:         1234567 kB\nMemAvailable:    8123456 kB\nBuffers: 1 kB\n";
  // Names must match exactly with a kB unit, and both MemTotal and MemAvailable must parse or the
  // result is empty. Values are multiplied by 1024, so 4 kB gives 4096 bytes, and a value that
  // overflows 64 bits is rejected.
  const struct {
    const char* name;
    std::string text;
    bool known;
    std::uint64_t total, available;
  } cases[] = {
      {"typical", typical, true, 16318412ULL * 1024, 8123456ULL * 1024},
      {"order does not matter", "MemAvailable: 2 kB\nMemTotal: 4 kB", true, 4096, 2048},
      {"no available line", "MemTotal: 4 kB\nMemFree: 2 kB\n", false, 0, 0},
      {"look-alike names", "MemTotalX: 4 kB\nXMemTotal: 4 kB\nMemAvailable: 2 kB\n", false, 0, 0},
      {"not a number", "MemTotal: many kB\nMemAvailable: 2 kB\n", false, 0, 0},
      {"another unit", "MemTotal: 4 MB\nMemAvailable: 2 kB\n", false, 0, 0},
      {"overflow", "MemTotal: 18446744073709551615 kB\nMemAvailable: 2 kB\n", false, 0, 0},
      {"empty", "", false, 0, 0},
  };
  for (const auto& c : cases) {
    const auto info = platform::parse_meminfo(c.text);
    ASSERT_EQ(info.has_value(), c.known) << c.name;
    if (!info) continue;
    EXPECT_EQ(info->total, c.total) << c.name;
    EXPECT_EQ(info->available, c.available) << c.name;
  }
}

TEST(MemoryStatus, ThisMachine) {
  const SystemProbe probe = memory_status();
  ASSERT_TRUE(probe.ram_total.has_value());
  ASSERT_TRUE(probe.ram_available.has_value());
  EXPECT_GT(*probe.ram_total, 0u);
  EXPECT_LE(*probe.ram_available, *probe.ram_total);
  // memory_status fills only the memory fields; adapter details come from probe_gpus.
  EXPECT_FALSE(probe.vram_available.has_value());
  EXPECT_FALSE(probe.vram_dedicated.has_value());
  EXPECT_TRUE(probe.adapter_name.empty());
}

AdapterInfo adapter(std::uint32_t vendor, std::uint32_t device, std::uint64_t dedicated, std::optional<bool> integrated,
                    bool software = false) {
  AdapterInfo a;
  a.name = "adapter";
  a.vendor_id = vendor;
  a.device_id = device;
  a.dedicated = dedicated;
  a.integrated = integrated;
  a.software = software;
  return a;
}

TEST(ChooseAdapter, FirstDifferingRuleDecides) {
  constexpr std::uint32_t amd = 0x1002, intel = 0x8086;
  // The first rule on which two adapters differ picks the winner. A software adapter is never
  // chosen, and a Microsoft-vendor one loses to hardware. NVIDIA wins over a discrete card with
  // more memory, discrete wins over integrated with more memory, then more dedicated memory
  // decides, and a full tie keeps the earlier index.
  const struct {
    const char* name;
    std::vector<AdapterInfo> adapters;
    std::optional<std::size_t> expected;
  } cases[] = {
      {"none", {}, std::nullopt},
      {"software only", {adapter(vendor_microsoft, 0x8c, 0, false, true)}, std::nullopt},
      {"NVIDIA beats a larger discrete card",
       {adapter(amd, 1, 12 * gib, false), adapter(vendor_nvidia, 2, 8 * gib, false)},
       1},
      {"NVIDIA first stays", {adapter(vendor_nvidia, 2, 8 * gib, false), adapter(amd, 1, 12 * gib, false)}, 0},
      {"Microsoft's adapter never beats hardware",
       {adapter(vendor_microsoft, 0x8c, 64 * gib, false), adapter(intel, 3, 0, true)},
       1},
      {"discrete beats integrated", {adapter(intel, 3, 16 * gib, true), adapter(amd, 1, 2 * gib, false)}, 1},
      {"more memory wins", {adapter(amd, 1, 4 * gib, false), adapter(amd, 5, 6 * gib, false)}, 1},
      {"a tie keeps the earlier", {adapter(amd, 1, 4 * gib, false), adapter(amd, 1, 4 * gib, false)}, 0},
      {"software adapters are never chosen", {adapter(amd, 1, 1, false, true), adapter(intel, 3, 0, true)}, 1},
      {"unknown borrows its twin's flag",
       {adapter(intel, 3, 2 * gib, true), adapter(intel, 3, 4 * gib, std::nullopt), adapter(amd, 1, 1 * gib, false)},
       2},
      {"unknown without a twin counts as discrete",
       {adapter(intel, 3, 2 * gib, true), adapter(intel, 4, 1 * gib, std::nullopt)},
       1},
  };
  // An unknown integrated flag is copied from an adapter with the same vendor and device. In the
  // borrow case the 4 GiB Intel becomes integrated, so the 1 GiB AMD at index 2 wins. Without such
  // a twin it counts as discrete and beats the 2 GiB integrated card.
  for (const auto& c : cases) EXPECT_EQ(choose_adapter(c.adapters), c.expected) << c.name;
}

TEST(ProbeGpus, KeepsTheMemoryFieldsAndReportsTheChosenAdapter) {
  SystemProbe status;
  status.ram_available = 5 * gib;
  status.ram_total = 9 * gib;
  // The result depends on the machine, so the test recomputes the choice from list_adapters and
  // only requires the probe to agree with it; the memory fields must pass through unchanged.
  const SystemProbe probe = probe_gpus(status, true);
  EXPECT_EQ(probe.ram_available, status.ram_available);
  EXPECT_EQ(probe.ram_total, status.ram_total);
  const std::vector<AdapterInfo> adapters = list_adapters();
  const auto chosen = choose_adapter(adapters);
  if (!chosen) {
    EXPECT_TRUE(probe.adapter_name.empty());
    EXPECT_FALSE(probe.vram_dedicated.has_value());
    EXPECT_FALSE(probe.vram_available.has_value());
    EXPECT_EQ(probe.vendor_id, 0u);
  } else {
    EXPECT_EQ(probe.adapter_name, adapters[*chosen].name);
    EXPECT_EQ(probe.vram_dedicated, adapters[*chosen].dedicated);
  }
}

TEST(ByteForms, LogRoundsAndDialogNeverRoundsUp) {
  // log_bytes rounds GiB to two decimals while dialog_bytes truncates. 11999999999 bytes is
  // 11.1758 GiB, shown as 11.18 in the log and 11.17 in the dialog; one byte under 12 GiB logs
  // 12.00 but shows 11.99.
  const struct {
    std::uint64_t bytes;
    const char* log;
    const char* dialog;
  } cases[] = {
      {0, "0.00 GB", "0.00"},
      {8 * gib, "8.00 GB", "8.00"},
      {11999999999ULL, "11.18 GB", "11.17"},
      {12 * gib - 1, "12.00 GB", "11.99"},
      {16 * gib + gib / 2, "16.50 GB", "16.50"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_bytes(c.bytes), c.log) << c.bytes;
    EXPECT_EQ(dialog_bytes(c.bytes), c.dialog) << c.bytes;
  }
  // An absent value logs as "unknown".
  EXPECT_EQ(log_bytes(std::nullopt), "unknown");
}

}  // namespace
}  // namespace pimlet::win
