// The observation control of the ionosphere aiding as the runtime registry
// knows it: an object registered under its name.
#pragma once

#include <string>

namespace mirvo {

class MirvoObsCtl {
public:
    explicit MirvoObsCtl(std::string name) : name_(std::move(name)) {}
    virtual ~MirvoObsCtl() = default;
    const std::string& GetName() const { return name_; }

private:
    std::string name_;
};

}  // namespace mirvo
