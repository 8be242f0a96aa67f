#include "fleet/manifest.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cstring>
#include <map>

#include "cli/numbers.h"
#include "corvidu_io.h"
#include "os/os.h"
#include "ui/output.h"
#include "ui/text_escape.h"
#include "ui/tool_error.h"

namespace corvidctl {

namespace {

constexpr size_t kManifestMost = 1u << 20;  // a rack's manifest is a few KiB

// The firmware lives below the application area unless an address places it elsewhere.
constexpr uint32_t kManifestAppArea = CVIO_APP_FLASH_ADDRESS;
constexpr uint32_t kManifestSectorSize = CVIO_FLASH_SECTOR_SIZE;
constexpr uint64_t kManifestMostFirmware = 0xFFFFFFFFull - 279u;
constexpr uint64_t kManifestMostStored = CVIO_CONFIG_SECTOR_ADDRESS - CVIO_APP_FLASH_ADDRESS;

// What a refusal throws: the place, then why; nothing has been sent to a probe yet.
class Refusal {
public:
    explicit Refusal(const Manifest& m) : m_(m) {}
    [[noreturn]] void at(const ManifestPlace& p, const std::string& why) const {
        throw ToolError(kExitFile,
                        fmt::format("{}: {}; no probe was touched", place_text(m_, p), why));
    }

private:
    const Manifest& m_;
};

ManifestPlace place_of(const toml::node& node, const std::string& key) {
    ManifestPlace p;
    p.line = node.source().begin.line;
    p.key = key;
    return p;
}

std::string joined(const std::string& parent, const std::string& key) {
    return parent.empty() ? key : parent + "." + key;
}

// Every key of `table` is one of `known`.
void check_keys(const Refusal& refuse, const toml::table& table, const std::string& parent,
                const std::vector<const char*>& known) {
    for (auto&& [key, node] : table) {
        bool found = false;
        for (const char* k : known) found = found || key.str() == k;
        if (found) continue;
        std::string list;
        for (const char* k : known) list += fmt::format("{}{}", list.empty() ? "" : ", ", k);
        ManifestPlace p = place_of(node, joined(parent, std::string(key.str())));
        if (key.source().begin.line != 0) p.line = key.source().begin.line;
        refuse.at(p, fmt::format("unknown key '{}' (known here: {})",
                                 escape_text(std::string(key.str())), list));
    }
}

const toml::table& as_table(const Refusal& refuse, const toml::node& node, const ManifestPlace& p) {
    const toml::table* t = node.as_table();
    if (t == nullptr) refuse.at(p, "must be a table, e.g. { image = \"fw.bin\" }");
    return *t;
}

uint32_t u32_value(const Refusal& refuse, const toml::node& node, const ManifestPlace& p) {
    const auto* v = node.as_integer();
    if (v == nullptr) refuse.at(p, "must be a number, e.g. 0x20000000");
    const int64_t n = v->get();
    if (n < 0 || n > 0xFFFFFFFFll) {
        refuse.at(p, fmt::format("{} is no 32-bit address", n));
    }
    return static_cast<uint32_t>(n);
}

std::string text_value(const Refusal& refuse, const toml::node& node, const ManifestPlace& p) {
    const auto* v = node.as_string();
    if (v == nullptr) refuse.at(p, "must be a text in quotes");
    const std::string& text = v->get();
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            refuse.at(p, "holds a control character");
        }
    }
    if (text.empty()) refuse.at(p, "is empty");
    return text;
}

uint32_t ipv4_value(const Refusal& refuse, const toml::node& node, const ManifestPlace& p) {
    const std::string text = text_value(refuse, node, p);
    uint32_t value = 0;
    if (!parse_ipv4(text, &value)) {
        refuse.at(p, fmt::format("'{}' is no IPv4 address A.B.C.D", escape_text(text)));
    }
    return value;
}

// The folder that paths in the manifest are relative to: the manifest's own, "" for the
// current one.
std::string manifest_folder(const std::string& path) {
    const char* separators = path_separator() == '\\' ? "/\\" : "/";
    const size_t at = path.find_last_of(separators);
    return at == std::string::npos ? std::string() : path.substr(0, at + 1);
}

// An image path from the manifest, resolved beside it. The manifest comes from outside: its
// paths stay inside the manifest's folder and those below it (no absolute path, no drive, no
// ".." step), so a manifest cannot have corvidctl write some other file of the machine into a
// probe. Symbolic links in that folder are followed: whoever keeps the folder put them there.
std::string resolve_image(const Refusal& refuse, const std::string& manifest_path,
                          const std::string& written, const ManifestPlace& p) {
    if (written[0] == '/' || written[0] == '\\' || (written.size() > 1 && written[1] == ':')) {
        refuse.at(p, fmt::format("'{}' is not relative to the manifest: give a path inside its "
                                 "folder",
                                 escape_text(written)));
    }
    size_t start = 0;
    for (;;) {
        const size_t end = written.find_first_of("/\\", start);
        const std::string step =
            written.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (step == "..") {
            refuse.at(p, fmt::format("'{}' leaves the manifest's folder (..): give a path inside "
                                     "it",
                                     escape_text(written)));
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return manifest_folder(manifest_path) + written;
}

// Each image file is read once, however many probes name it.
class ImageFiles {
public:
    std::shared_ptr<const std::vector<uint8_t>> read(const Refusal& refuse, const std::string& file,
                                                     const char* what, bool allow_empty,
                                                     uint64_t most, const char* limit,
                                                     const ManifestPlace& p) {
        const std::string key = std::string(what) + '\n' + file;
        auto found = read_.find(key);
        if (found != read_.end()) return found->second;
        try {
            auto bytes = std::make_shared<const std::vector<uint8_t>>(
                read_image_file(file, what, allow_empty, most, limit));
            read_[key] = bytes;
            return bytes;
        } catch (const ToolError& e) {
            refuse.at(p, e.what());
        }
    }

private:
    std::map<std::string, std::shared_ptr<const std::vector<uint8_t>>> read_;
};

struct Reader {
    const Manifest& manifest;
    Refusal refuse;
    ImageFiles images;

    ImageWant image(const toml::node& node, const std::string& key, bool firmware) {
        ImageWant w;
        w.place = place_of(node, key);
        const toml::table& t = as_table(refuse, node, w.place);
        check_keys(refuse, t, key, {"image", "address"});
        const toml::node* image = t.get("image");
        if (image == nullptr) refuse.at(w.place, "gives no image");
        const ManifestPlace image_place = place_of(*image, key + ".image");
        w.path = text_value(refuse, *image, image_place);
        w.file = resolve_image(refuse, manifest.path, w.path, image_place);
        if (const toml::node* address = t.get("address")) {
            w.address = u32_value(refuse, *address, place_of(*address, key + ".address"));
            w.address_given = true;
        } else if (!firmware) {
            refuse.at(w.place, "gives no address (the load address inside memory window 0)");
        }
        if (firmware) {
            w.bytes = images.read(refuse, w.file, "firmware image", true, kManifestMostFirmware,
                                  "its wrapped image would not have a 32-bit size", image_place);
        } else {
            w.bytes = images.read(refuse, w.file, "application file", false, kManifestMostStored,
                                  "stored at 0x00040000 it would reach the configuration sector",
                                  image_place);
        }
        return w;
    }

    // The keys that [defaults] and a [[probe]] share, into `want` (over what it holds).
    void settings(const toml::table& t, const std::string& parent, DesiredState& want) {
        if (const toml::node* n = t.get("firmware")) {
            want.firmware = image(*n, joined(parent, "firmware"), true);
            want.firmware_given = true;
        }
        if (const toml::node* n = t.get("application")) {
            want.application = image(*n, joined(parent, "application"), false);
            want.application_given = true;
        }
        if (const toml::node* n = t.get("network")) {
            const std::string key = joined(parent, "network");
            const toml::table& net = as_table(refuse, *n, place_of(*n, key));
            check_keys(refuse, net, key, {"ip", "netmask", "gateway"});
            // Each word overrides on its own: defaults give the netmask, a probe its address.
            const std::pair<const char*, SettingWant<uint32_t>*> words[] = {
                {"ip", &want.ip}, {"netmask", &want.netmask}, {"gateway", &want.gateway}};
            for (const auto& [name, setting] : words) {
                const toml::node* w = net.get(name);
                if (w == nullptr) continue;
                setting->place = place_of(*w, key + "." + name);
                setting->value = ipv4_value(refuse, *w, setting->place);
                setting->given = true;
            }
        }
        if (const toml::node* n = t.get("usb_serial")) {
            want.usb_serial.place = place_of(*n, joined(parent, "usb_serial"));
            const auto* b = n->as_boolean();
            if (b == nullptr) refuse.at(want.usb_serial.place, "must be true or false");
            want.usb_serial.value = b->get();
            want.usb_serial.given = true;
        }
    }

    // The same rules as `corvidctl firmware --address`, and no overlap with the application
    // that the same probe stores.
    void check_placement(const DesiredState& want) {
        if (!want.firmware_given) return;
        const ImageWant& fw = want.firmware;
        const uint64_t size = CVIO_FIRMWARE_WRAPPED_SIZE(static_cast<uint64_t>(fw.bytes->size()));
        const uint64_t end = static_cast<uint64_t>(fw.address) + size;
        const ManifestPlace at = {fw.place.line, fw.place.key + ".address"};
        if (fw.address % kManifestSectorSize != 0) {
            refuse.at(at,
                      fmt::format("{} is not the start of a 4096-byte sector", hex32(fw.address)));
        }
        if (end > 0x100000000ull) {
            refuse.at(at, fmt::format("{} bytes from {} run past the end of the 32-bit address "
                                      "space",
                                      size, hex32(fw.address)));
        }
        if (end > CVIO_CONFIG_SECTOR_ADDRESS &&
            fw.address < CVIO_CONFIG_SECTOR_ADDRESS + kManifestSectorSize) {
            refuse.at(at, fmt::format("{} bytes from {} would overwrite the configuration "
                                      "sector at {}",
                                      size, hex32(fw.address), hex32(CVIO_CONFIG_SECTOR_ADDRESS)));
        }
        if (!fw.address_given && end > kManifestAppArea) {
            refuse.at(fw.place, fmt::format("the wrapped image ({} bytes) is larger than the "
                                            "firmware area below {}; give an address to place "
                                            "it elsewhere",
                                            size, hex32(kManifestAppArea)));
        }
        if (want.application_given) {
            const uint64_t app_end =
                kManifestAppArea + (want.application.bytes->size() + 255) / 256 * 256;
            if (fw.address < app_end && end > kManifestAppArea) {
                refuse.at(at, fmt::format("the firmware at {}-{} and the application at {}-{} "
                                          "overlap",
                                          hex32(fw.address), hex32(static_cast<uint32_t>(end)),
                                          hex32(kManifestAppArea),
                                          hex32(static_cast<uint32_t>(app_end))));
            }
        }
    }

    void selector(const toml::table& t, ManifestProbe& p) {
        int given = 0;
        if (const toml::node* n = t.get("serial")) {
            p.kind = SelectorKind::Serial;
            p.selector_place = place_of(*n, p.place.key + ".serial");
            p.serial = text_value(refuse, *n, p.selector_place);
            ++given;
        }
        if (const toml::node* n = t.get("com")) {
            p.kind = SelectorKind::Com;
            p.selector_place = place_of(*n, p.place.key + ".com");
            const auto* v = n->as_integer();
            if (v == nullptr || v->get() < 1 || v->get() > 255) {
                refuse.at(p.selector_place, "must be a COM number, 1 to 255");
            }
            p.com = static_cast<uint32_t>(v->get());
            ++given;
        }
        if (const toml::node* n = t.get("port")) {
            p.kind = SelectorKind::Port;
            p.selector_place = place_of(*n, p.place.key + ".port");
            p.url = text_value(refuse, *n, p.selector_place);
            if (p.url.rfind("rfc2217://", 0) != 0 && p.url.rfind("socket://", 0) != 0) {
                refuse.at(p.selector_place,
                          fmt::format("'{}' is no rfc2217://HOST:PORT or socket://HOST:PORT",
                                      escape_text(p.url)));
            }
            ++given;
        }
        if (given != 1) {
            refuse.at(p.place, given == 0 ? "names no probe: give serial, com or port"
                                          : "gives more than one of serial, com and port");
        }
    }

    // Two entries with the same selector would work on one probe twice.
    void check_distinct(const std::vector<ManifestProbe>& probes) {
        for (size_t i = 0; i < probes.size(); ++i) {
            for (size_t j = 0; j < i; ++j) {
                const ManifestProbe& a = probes[j];
                const ManifestProbe& b = probes[i];
                const bool same =
                    a.kind == b.kind && ((a.kind == SelectorKind::Serial && a.serial == b.serial) ||
                                         (a.kind == SelectorKind::Com && a.com == b.com) ||
                                         (a.kind == SelectorKind::Port && a.url == b.url));
                if (same) {
                    refuse.at(b.selector_place,
                              fmt::format("selects the same probe as {} (line {})", a.place.key,
                                          a.selector_place.line));
                }
            }
        }
    }
};

}  // namespace

std::string place_text(const Manifest& m, const ManifestPlace& p) {
    return p.key.empty() ? fmt::format("{}:{}", m.path, p.line)
                         : fmt::format("{}:{}: {}", m.path, p.line, p.key);
}

Manifest read_manifest(const std::string& path) {
    Manifest m;
    m.path = path;
    Refusal refuse(m);
    check_input_file(path, "manifest", false);
    std::vector<uint8_t> bytes;
    const FileRead read = read_regular_file(path, kManifestMost + 1, &bytes);
    if (read != FileRead::Read) {
        throw ToolError(kExitFile, fmt::format("cannot read the manifest {}", path));
    }
    if (bytes.size() > kManifestMost) {
        throw ToolError(kExitFile, fmt::format("the manifest {} holds more than {} bytes", path,
                                               kManifestMost));
    }
    toml::table doc;
    try {
        doc = toml::parse(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), path);
    } catch (const toml::parse_error& e) {
        ManifestPlace p;
        p.line = e.source().begin.line;
        refuse.at(p, fmt::format("not TOML: {}", e.description()));
    }
    Reader reader{m, refuse, {}};
    check_keys(refuse, doc, "", {"defaults", "probe"});
    DesiredState defaults;
    if (const toml::node* n = doc.get("defaults")) {
        const toml::table& t = as_table(refuse, *n, place_of(*n, "defaults"));
        check_keys(refuse, t, "defaults", {"firmware", "application", "network", "usb_serial"});
        reader.settings(t, "defaults", defaults);
    }
    const toml::node* list = doc.get("probe");
    const toml::array* probes = list != nullptr ? list->as_array() : nullptr;
    if (list != nullptr && (probes == nullptr || !probes->is_array_of_tables())) {
        refuse.at(place_of(*list, "probe"), "must be tables [[probe]], one per probe");
    }
    if (probes == nullptr || probes->empty()) {
        ManifestPlace p;
        p.line = 1;
        refuse.at(p, "names no probe: give a [[probe]] table for each");
    }
    for (size_t i = 0; i < probes->size(); ++i) {
        const toml::table& t = *probes->get(i)->as_table();
        ManifestProbe p;
        p.place = place_of(t, fmt::format("probe[{}]", i + 1));
        check_keys(refuse, t, p.place.key,
                   {"serial", "com", "port", "firmware", "application", "network", "usb_serial"});
        reader.selector(t, p);
        p.want = defaults;
        reader.settings(t, p.place.key, p.want);
        reader.check_placement(p.want);
        m.probes.push_back(std::move(p));
    }
    reader.check_distinct(m.probes);
    return m;
}

}  // namespace corvidctl
