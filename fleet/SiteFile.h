#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/SettingsTable.h"
#include "fleet/Inventory.h"

namespace kora::fleet {

inline constexpr const char* kSiteFormat = "kora-site";
inline constexpr int kSiteVersion = 1;
// The largest site file read.
inline constexpr size_t kMaxSiteFileBytes = size_t{64} << 20;

// One device of a site file: its MAC address (the key), its kind, its settings by key and the
// fields of its scan reply. A setting that could not be read when the file was saved is
// missing; so are the scan fields in files written before backups kept them.
struct SiteDevice {
    MacAddress mac{};
    SetupKind kind = SetupKind::kRx;
    SettingValues settings;
    std::optional<ScanFields> scan;
};

// A device found with the same MAC address as another: a fault of the site (a cloned or
// mistyped MAC address) that the operator must see. Such devices cannot be told apart by
// their key, so a file keeps them apart from its devices, with the address each answered at;
// plan, apply and restore never use them.
struct SiteConflict {
    Ipv4 address{};
    SiteDevice device;
};

struct SiteFile {
    std::string saved;  // ISO-8601 time the file was written
    std::vector<SiteDevice> devices;
    std::vector<SiteConflict> conflicts;  // written by a backup; a file read holds none

    const SiteDevice* Find(const MacAddress& mac) const;
};

// The site-file entry of an inventory device; nothing when its MAC address was not read.
std::optional<SiteDevice> SiteDeviceOf(const InventoryDevice& device);

// Adds the devices to `site` (devices whose MAC address was not read are left out): each under
// its MAC address, except the devices that share one, which go to its conflicts. Returns the
// indexes among `devices` of each group of devices that share a MAC address, in their order.
std::vector<std::vector<size_t>> AddToSite(SiteFile& site,
                                           const std::vector<const InventoryDevice*>& devices);

// The file as JSON text: {"format", "version", "saved", "devices": [{"macAddress", "kind",
// then every setting of the kind by key, null where it was not read, then "scan":
// {"infoWord1", "infoWord2", "infoBytes" (6 hex digits)} when it was scanned}]}, and when there
// are any, "conflicts": [{"address", then the keys of a device}].
std::string SiteFileText(const SiteFile& site);
// Parses a site file. Nothing, with a sentence naming what is wrong in
// `error`, for text that is not JSON, a key given twice in one object, nesting deeper than
// kMaxJsonDepth, another format or version, a device without a valid MAC address or kind, a
// MAC address given twice, an unknown key, a key of the other
// kind, a value its setting cannot take (the ranges and lists of `kora-ctl set`), or a "scan"
// whose words are not 0..65535 or whose infoBytes are not 6 hex digits. "conflicts" must be
// an array; it is not read.
std::optional<SiteFile> ParseSiteFile(std::string_view text, std::string* error);

// Reads and parses the regular file at `path` (at most kMaxSiteFileBytes).
std::optional<SiteFile> ReadSiteFile(const std::string& path, std::string* error);
// Writes the file whole or not at all (WriteWholeFile). False, with the reason in `error`,
// when that fails (nothing changed).
bool WriteSiteFile(const std::string& path, const SiteFile& site, std::string* error);

}  // namespace kora::fleet
