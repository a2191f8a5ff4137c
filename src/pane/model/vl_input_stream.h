#pragma once
// VLInputStream: reads a file's data fork from the start, through a file manager's fork
// calls, 4 MiB at a time, and can show a progress panel with a cancel button while a long
// read runs. The panel is the host's (pane/model_ui has the Qt one), reached through a
// factory; without one no feedback is shown. A cancel in the panel surfaces as
// VLInputStream::AbortException on the next read, which the stream's reader catches.
//
// Used on one thread, the reader's; the panel takes what it is told to its own thread, and a
// read never waits for it. Invariant: 0 <= offset <= length <= capacity.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class VLFileManager;

class VLInputStream {
 public:
  static constexpr uint32_t kBufferSize = 4 * 1024 * 1024;

  // "AbortException": the user cancelled; what() is "User aborted loading of file: <name>".
  struct AbortException : std::runtime_error {
    using std::runtime_error::runtime_error;
    static constexpr const char* kName = "AbortException";
  };

  // What the stream asks of a progress panel.
  class FeedbackPanel {
   public:
    virtual ~FeedbackPanel() = default;
    // Shows the panel (modal) for the file's display name.
    virtual void begin(const std::string& displayName) = 0;
    virtual void setPercent(int percent) = 0;
    // True once the user cancelled. It only looks: the panel lives on its own thread's loop,
    // never turned from here.
    virtual bool cancelled() = 0;
    virtual void end() = 0;
  };
  using PanelFactory = std::function<std::unique_ptr<FeedbackPanel>()>;
  // Seconds on a steady clock.
  using Clock = std::function<double()>;

  // Stores the path; nothing is opened. Without a file manager, the process-wide one.
  static std::shared_ptr<VLInputStream> inputStreamWithFileAtPath(const std::string& path,
                                                                  std::shared_ptr<VLFileManager> fm = nullptr);
  explicit VLInputStream(std::string path, std::shared_ptr<VLFileManager> fm = nullptr);
  ~VLInputStream();  // turns feedback off, closes the fork
  VLInputStream(const VLInputStream&) = delete;
  VLInputStream& operator=(const VLInputStream&) = delete;

  const std::string& inputPath() const { return path_; }
  uint64_t inputFileSize() const { return fileSize_; }
  uint64_t inputDataRead() const { return dataRead_; }
  bool isOpen() const { return open_; }
  void setIsCorrupt(bool on) { corrupt_ = on; }
  int percentReported() const { return percent_; }

  // Clears the cancel flag; opens the data fork read-only when not open. A failure leaves
  // the stream closed (every read returns 0).
  bool open();
  // Copies up to `count` bytes; fewer at the end of the file. Throws AbortException after a
  // cancel.
  uint32_t read(uint8_t* destination, uint32_t count);
  // Refills the buffer after the unread bytes; whether anything was read.
  bool primeDataBuffer();
  // Moves the fork to `offset` from its start and empties the buffer.
  bool setStreamOffset(int64_t offset);
  void close();

  void setFeedbackEnabled(bool on);
  void updateFeedbackWindow();
  void doCancel();  // the cancel button's action
  void setPanelFactory(PanelFactory factory) { panelFactory_ = std::move(factory); }
  void setClock(Clock clock) { clock_ = std::move(clock); }

 private:
  void reportProgress();

  std::string path_;
  std::shared_ptr<VLFileManager> fm_;
  bool showFeedback_ = false;
  std::optional<double> feedbackStart_;
  uint64_t fileSize_ = 0;
  uint64_t dataRead_ = 0;
  int percent_ = 0;
  bool feedbackVisible_ = false;
  bool feedbackAbort_ = false;
  bool corrupt_ = false;
  bool open_ = false;
  int64_t ioRef_ = 0;
  uint32_t offset_ = 0;
  uint32_t length_ = 0;
  std::vector<uint8_t> buffer_;
  PanelFactory panelFactory_;
  std::unique_ptr<FeedbackPanel> panel_;
  bool panelBegun_ = false;
  Clock clock_;
};
