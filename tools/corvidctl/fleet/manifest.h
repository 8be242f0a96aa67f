// The fleet manifest: a TOML file that names probes (by USB serial number, COM number or network
// port) and what each should hold: firmware, a stored application, network words and the
// USB-serial flag, with defaults that every probe may override. Read whole and checked before
// any probe is reached: a refusal names the file's line and the key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvidctl {

// Where a value stands in the manifest: "fleet.toml:12" and "probe[2].network.ip".
struct ManifestPlace {
    unsigned line = 0;
    std::string key;
};

// An image named by the manifest: the path as written, the file it resolves to beside the
// manifest, and its bytes, read once (what is compared is what is written).
struct ImageWant {
    ManifestPlace place;
    std::string path;  // as written in the manifest
    std::string file;  // resolved against the manifest's folder
    uint32_t address = 0;
    bool address_given = false;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
};

template <typename T>
struct SettingWant {
    bool given = false;
    T value{};
    ManifestPlace place;
};

// What one probe should hold. Parts not given are left as the probe has them.
struct DesiredState {
    bool firmware_given = false;
    ImageWant firmware;
    bool application_given = false;
    ImageWant application;  // address: the load address, inside memory window 0
    // The network words as stored (A.B.C.D reads from the lowest byte up). An IP address of 0
    // asks for IP configuration off, the stored address kept.
    SettingWant<uint32_t> ip, netmask, gateway;
    SettingWant<bool> usb_serial;
};

enum class SelectorKind { Serial, Com, Port };

struct ManifestProbe {
    ManifestPlace place;  // the [[probe]] table: its line and "probe[N]", counted from 1
    SelectorKind kind = SelectorKind::Com;
    std::string serial;  // SelectorKind::Serial
    uint32_t com = 0;    // SelectorKind::Com
    std::string url;     // SelectorKind::Port: rfc2217://HOST:PORT or socket://HOST:PORT
    ManifestPlace selector_place;
    DesiredState want;
};

struct Manifest {
    std::string path;
    std::vector<ManifestProbe> probes;
};

// Reads and checks the manifest at `path`. Throws ToolError (kExitFile) naming the line and
// key for a file that cannot be read, is no TOML, has an unknown key or a value of the wrong
// kind, a bad address, an image that cannot be read or does not fit its place, a probe entry
// without exactly one of serial, com and port, or two entries with the same selector.
Manifest read_manifest(const std::string& path);

// "fleet.toml:12: probe[2].network.ip": where a refusal points.
std::string place_text(const Manifest& m, const ManifestPlace& p);

}  // namespace corvidctl
