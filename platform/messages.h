// Where the core reports what it has to tell the user. The window shows each text in a
// message box; the command line prints it to stderr. The core never formats for a device.
#pragma once

#include <string>
#include <vector>

namespace tavrin {

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // One message, exactly as the user is to read it (a fixed product text or our own).
  virtual void Message(const std::string& text) = 0;
};

// Keeps messages in order; used by the command line's --json and by tests.
class CollectingSink : public MessageSink {
 public:
  void Message(const std::string& text) override { m_messages.push_back(text); }
  const std::vector<std::string>& Messages() const { return m_messages; }

 private:
  std::vector<std::string> m_messages;
};

}  // namespace tavrin
