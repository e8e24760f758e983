// A log message composed with stream insertions and handed to the logging
// library once, when the object goes out of scope.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

namespace patchengine {

class logMessageStream
{
public:
    explicit logMessageStream(int level, std::string channel = std::string(), uint64_t id = 0);
    // Logs the text; at CRITICAL this ends the process.
    ~logMessageStream();
    logMessageStream(const logMessageStream &) = delete;
    logMessageStream &operator=(const logMessageStream &) = delete;

    template <typename T> logMessageStream &operator<<(const T &value)
    {
        text << value;
        return *this;
    }

private:
    std::string channel;
    uint64_t id;
    std::ostringstream text;
    int level;
};

} // namespace patchengine
