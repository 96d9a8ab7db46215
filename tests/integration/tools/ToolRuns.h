#pragma once
// Running Huemont and Pallwick against a simulated window server and reading
// their one-line replies.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/integration/support/SimEnvironment.h"

namespace tools {

using Json = nlohmann::json;

// Pallwick's waits on the simulated window server run at this fraction of
// their real length (25 s of connecting take 1.25 s).
inline constexpr const char* kTimeScale = "0.05";

struct ToolReply {
    int exitCode = -1;
    Json body;
};

class ToolRun : public ::testing::Test {
protected:
    void SetUp() override;
    // Runs the tool; checks the reply is one compact, key-sorted JSON line
    // and that nothing reached standard error.
    ToolReply huemont(const std::vector<std::string>& arguments);
    ToolReply pallwick(const std::vector<std::string>& arguments);
    // vistrel-sim with `arguments`; must succeed. Its output lines.
    std::vector<std::string> sim(const std::vector<std::string>& arguments);
    Json simJson(const std::vector<std::string>& arguments);  // the one JSON line of a printing word

    std::string applicationSupport() const;
    virtual const char* scenario() const { return "laptop-ipads"; }

    std::unique_ptr<integration::SimEnvironment> env;

private:
    ToolReply runTool(const std::string& name, const std::vector<std::string>& arguments,
                      const std::map<std::string, std::string>& extra);
};

}  // namespace tools
