// The GoogleTest side of the harness: a fixture that owns the workspaces and the programs of one
// test, stops whatever still runs at the end and fails the test when a program's stderr holds a
// sanitizer report.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace kavrel::e2e {

// The six headers every answer of the frame carries, in their order.
inline const Fields kSecurityHeaders = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Permissions-Policy", "camera=(), microphone=(), geolocation=()"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"Content-Security-Policy",
     "default-src 'self'; img-src 'self' data:; media-src 'self'; connect-src 'self'; "
     "style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; frame-ancestors 'none'; "
     "base-uri 'none'; form-action 'self'"},
};

// True when `text` has the form of `shape`: "#" stands for a digit, "@" for a letter, anything else
// for itself.
inline bool has_shape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (shape[i] == '#' ? !digit : shape[i] == '@' ? !letter : c != shape[i]) return false;
  }
  return true;
}

// The header names of an answer built by the frame: Server, Date, Content-Type, the security
// headers, then `rest`.
inline std::vector<std::string> frame_header_order(const std::vector<std::string>& rest) {
  std::vector<std::string> names = {"Server", "Date", "Content-Type"};
  for (const auto& header : kSecurityHeaders) names.push_back(header.first);
  names.insert(names.end(), rest.begin(), rest.end());
  return names;
}

inline void expect_security_headers(const HttpResponse& response) {
  for (const auto& [name, value] : kSecurityHeaders) {
    EXPECT_EQ(response.header(name), value) << name;
  }
}

class ProgramTest : public ::testing::Test {
 protected:
  // The test's own installation and the port its programs listen on.
  Workspace& workspace() { return *workspaces_.front(); }
  int port() const { return port_; }

  // A further installation, for tables of cases that each need a fresh one.
  Workspace& new_workspace() { return *workspaces_.emplace_back(std::make_unique<Workspace>(KAVREL_STUDIO_BINARY)); }

  // Starts kavrel-studio in the workspace (the test's own by default) on the test's port.
  Program& start(Workspace* in = nullptr, std::string name = "kavrel") {
    Workspace& target = in ? *in : workspace();
    name += "-" + std::to_string(programs_.size());
    return *programs_.emplace_back(std::make_unique<Program>(target, port_, std::move(name)));
  }
  // Starts it and waits until /api/health answers.
  Program& start_healthy(Workspace* in = nullptr) {
    Program& program = start(in);
    program.wait_healthy();
    return program;
  }

  void TearDown() override {
    for (const auto& program : programs_) {
      try {
        if (program->running()) program->stop();
      } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
      }
      if (const auto report = program->sanitizer_report()) {
        ADD_FAILURE() << program->name() << " reported a sanitizer error:\n" << *report;
      }
    }
    programs_.clear();
  }

 private:
  std::vector<std::unique_ptr<Workspace>> workspaces_ = [] {
    std::vector<std::unique_ptr<Workspace>> first;
    first.push_back(std::make_unique<Workspace>(KAVREL_STUDIO_BINARY));
    return first;
  }();
  int port_ = free_port();
  // Destroyed before the workspaces they run in.
  std::vector<std::unique_ptr<Program>> programs_;
};

}  // namespace kavrel::e2e
