// Runs veska-rig as a program with its output folder in a fresh temporary folder, and reads its
// report.
#pragma once

#include <string>
#include <vector>

namespace e2e {

struct RigRun {
    int exitStatus = -1;
    std::string report; // standard output
    std::string errors; // standard error
    std::string outputDir;

    // The first report line that starts with the label, without it ("" when there is none).
    std::string line(const std::string& label) const;
    bool has(const std::string& text) const { return report.find(text) != std::string::npos; }
};

// A fresh temporary folder.
std::string makeTempDir();
// Runs the rig with these arguments and --out outputDir (a fresh folder when empty).
RigRun runRig(const std::vector<std::string>& args, std::string outputDir = "");
// The file's size in bytes, -1 when missing; and its first bytes.
long fileSize(const std::string& path);
std::string fileHead(const std::string& path, std::size_t bytes);

} // namespace e2e
