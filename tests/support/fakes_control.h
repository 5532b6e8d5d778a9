// A small client for the control API of the fake outside services
// (tests/fakes/README.md describes the requests and the script members).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "test_support.h"

namespace testing_support {

// Percent-encodes everything but unreserved characters, so that a text may
// hold "/", "?", "&" or spaces and still reach a server as one path segment or
// query value.
std::string encode_segment(const std::string& text);

class FakesControl {
  public:
    explicit FakesControl(const FakeServices& fakes) : FakesControl(fakes.port()) {}
    explicit FakesControl(int port);

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Forgets scripts, recorded requests, task sequences and uploaded pictures.
    void reset();

    // Queues one script (an object) or several (an array).
    void script(const nlohmann::ordered_json& script_or_list);
    void clear_scripts();

    // Recorded requests, oldest first; an empty filter matches everything.
    nlohmann::ordered_json requests(const std::string& path = "",
                                    const std::string& method = "") const;
    nlohmann::ordered_json requests_with_prefix(const std::string& prefix) const;
    void clear_requests();

    // The answers of the next polls of one task id (or of every id without
    // its own sequence).
    void set_task_sequence(const std::string& task_id, const nlohmann::ordered_json& sequence);
    void set_default_sequence(const nlohmann::ordered_json& sequence);

    // Serves `bytes` under /pictures/<name>; gives the picture's address.
    std::string put_picture(const std::string& name, const std::string& bytes,
                            const std::string& content_type);

  private:
    nlohmann::ordered_json call(const std::string& method, const std::string& path,
                                const std::string& body = "",
                                const std::string& content_type = "application/json") const;

    int port_;
};

}  // namespace testing_support
