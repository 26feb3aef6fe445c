// The host program's memory over tens of thousands of sessions, and that of
// the client controls that make them. The host (twParleySrv, a child process
// off screen over the registered server control) and the client controls
// (created by class id in this process, driven through their interface as a
// container drives them) run on loopback. Each phase samples the resident
// set of the host and of this process at even steps and prints the
// least-squares slope over the second half, after warm-up, in kB per attempt
// or session; a bound that holds gives a slope near zero.
//   rejected: logins of a user of users.con with a wrong password, 100 at a
//     time, from bare client pipes; the host logs "Rejected peer: ..." for
//     each.
//   sessions: a churn of client controls, 20 at a time: each logs in as a
//     guest, meets the others online and a resident peer, sends the resident
//     a chat and a binary message and the server's host a binary message,
//     then leaves. Every 250th session also sends the resident a small file,
//     every 2,000th first holds a short talk with it (virtual microphone and
//     the synthetic camera).
//
//   host_memory_bench [--rejected N] [--sessions N] [--samples N] [--build DIR]
//
// --build takes the host program and both control libraries from another
// build folder (an older commit's, for a figure before a change).
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "client/cParleyClnIntf.h"
#include "platform/com/classes.h"
#include "platform/com/connection.h"
#include "platform/com/dispatch_call.h"
#include "platform/dsound/dsound.h"
#include "platform/dsound/virtual_device.h"
#include "platform/win32/messages.h"
#include "platform/win32/text.h"
#include "tests/support/control_container.h"
#include "tests/support/host_process.h"
#include "tests/support/temp_folder.h"
#include "transport/mMill.h"
#include "transport/mSessionCommands.h"
#include "transport/twTools.h"

using namespace tw;
using namespace tw::com;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRejectedAtOnce = 100;
constexpr int kChurners = 20;
constexpr int kFileEvery = 250;
constexpr int kTalkEvery = 2000;
constexpr auto kTalkLength = std::chrono::milliseconds(400);
constexpr uint32_t kStallMs = 30000;  // no progress for this long ends the run

// What session number `n` does besides its messages: a talk, else perhaps a file.
bool Talks(int64_t n) { return n % kTalkEvery == kTalkEvery - 1; }
bool SendsFile(int64_t n) { return !Talks(n) && n % kFileEvery == kFileEvery - 1; }

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "host_memory_bench: %s\n", why.c_str());
  std::exit(1);
}

// The resident set of process `pid` in kB.
double RssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  double kb = 0;
  while (status >> key)
    if (key == "VmRSS:" && status >> kb) return kb;
  return 0;
}

// What this process holds on its heap now, in kB: a growth of the resident
// set that this does not share is the allocator's, not a leak.
double HeapKb() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / 1024;
}

struct TSample {
  double done;  // attempts or sessions so far
  double hostKb, selfKb, selfHeapKb;
  static TSample Now(double done, pid_t host) { return {done, RssKb(host), RssKb(getpid()), HeapKb()}; }
};

// The least-squares slope of y over x across the second half of `samples`.
double SlopeOverSecondHalf(const std::vector<TSample>& samples, double TSample::*y) {
  const auto half = std::span(samples).subspan(samples.size() / 2);
  double mx = 0, my = 0;
  for (const TSample& s : half) mx += s.done, my += s.*y;
  mx /= static_cast<double>(half.size());
  my /= static_cast<double>(half.size());
  double sxy = 0, sxx = 0;
  for (const TSample& s : half) sxy += (s.done - mx) * (s.*y - my), sxx += (s.done - mx) * (s.done - mx);
  return sxx > 0 ? sxy / sxx : 0;
}

void Report(const char* phase, const char* unit, const std::vector<TSample>& samples, double seconds) {
  std::printf("\n%s: %.0f %ss in %.1f s (resident sets; the clients' heap in use)\n%12s %12s %12s %12s\n", phase,
              samples.back().done, unit, seconds, unit, "host kB", "clients kB", "heap kB");
  for (const TSample& s : samples)
    std::printf("%12.0f %12.0f %12.0f %12.0f\n", s.done, s.hostKb, s.selfKb, s.selfHeapKb);
  std::printf("slope over the second half: host %.4f kB/%s, clients %.4f kB/%s, clients' heap %.4f kB/%s\n",
              SlopeOverSecondHalf(samples, &TSample::hostKb), unit, SlopeOverSecondHalf(samples, &TSample::selfKb),
              unit, SlopeOverSecondHalf(samples, &TSample::selfHeapKb), unit);
  std::fflush(stdout);
}

// Runs the message loop until `done` holds; a run that stalls ends the program.
template <class Pred>
void WaitFor(const char* what, Pred done) {
  if (!win32::RunUntil(done, kStallMs)) Fail(std::string("no progress: ") + what);
}

// --- Rejected logins --------------------------------------------------------------------

std::vector<TSample> RejectedLogins(test::THostProcess& host, int attempts, int samples) {
  CMill mill(TMillSide::Client, true);
  mill.ErrorLogPath.clear();
  int ended = 0, opened = 0;
  mill.Events.OnPipeRejected = [&](CMill&, CPipe&, TCloseReason) { ++ended; };
  mill.Events.OnPipeOpen = [&](CPipe& p) {
    ++opened;
    p.FinishSession(crLocal);
  };
  mill.Events.OnPipeClosed = [&](CMill&, CPipe&, TCloseReason) { ++ended; };
  std::vector<TSample> out{TSample::Now(0, host.Pid())};
  int dialled = 0;
  for (int step = 1; step <= samples; ++step) {
    const int target = static_cast<int>(int64_t{attempts} * step / samples);
    while (ended < target) {
      while (dialled < target && dialled - ended < kRejectedAtOnce) {
        if (!mill.OpenSession(u"127.0.0.1", host.Port(), kParleyAppId, u"res", u"wrong")) Fail("cannot dial");
        ++dialled;
      }
      WaitFor("rejected logins",
              [&] { return ended == target || (dialled < target && dialled - ended < kRejectedAtOnce); });
    }
    out.push_back(TSample::Now(ended, host.Pid()));
  }
  if (opened) Fail(std::to_string(opened) + " logins with a wrong password were admitted");
  return out;
}

// --- Sessions of client controls --------------------------------------------------------

// A client control as a container holds it, with what its events told.
class TParty {
 public:
  TParty() {
    if (FAILED(CoCreateInstance(CLSID_twParleyClnX, nullptr, CLSCTX_INPROC_SERVER, IID_ItwParleyClnX,
                                ctl_.OutVoid())))
      Fail("the client control could not be created");
    sink_ = MakeDispatchSink(DIID_ItwParleyClnXEvents,
                             [this](DISPID id, std::span<VARIANT> args, VARIANT*) { return OnEvent(id, args); });
    ComPtr<IConnectionPointContainer> container = ctl_.As<IConnectionPointContainer>();
    if (!container || FAILED(container->FindConnectionPoint(DIID_ItwParleyClnXEvents, point_.Out())) ||
        FAILED(point_->Advise(sink_.Get(), &cookie_)))
      Fail("the client control offers no events connection");
  }
  ~TParty() {
    point_->Unadvise(cookie_);
    VARIANT_BOOL ok;
    ctl_->CloseSession(&ok);
  }
  TParty(const TParty&) = delete;
  TParty& operator=(const TParty&) = delete;

  ItwParleyClnX* operator->() { return ctl_.Get(); }

  void Login(uint16_t port, const std::u16string& user, const std::u16string& password) {
    Bstr host(u"127.0.0.1"), name(user), pw(password);
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (FAILED(ctl_->OpenSession(host.Get(), port, name.Get(), pw.Get(), &ok)) || !ok) Fail("OpenSession refused");
    open = false;
    resident = 0;
  }
  void Close() {
    VARIANT_BOOL ok;
    ctl_->CloseSession(&ok);
    open = false;
  }
  // Picks the recording and playback device and the camera by name.
  void ChooseDevices(const std::u16string& sound);

  // What a container does with offers and invitations.
  std::u16string acceptFilesIn;  // a folder; empty: files are declined
  bool acceptTalks = false;

  bool open = false;
  LONG resident = 0;  // the resident's handle, once met
  int64_t chats = 0, binaries = 0, filesIn = 0, filesOut = 0, failedFiles = 0;
  int talksBegan = 0, talksEnded = 0;

 private:
  HRESULT OnEvent(DISPID id, std::span<VARIANT> args);

  ComPtr<ItwParleyClnX> ctl_;
  ComPtr<IDispatch> sink_;
  ComPtr<IConnectionPoint> point_;
  DWORD cookie_ = 0;
};

HRESULT TParty::OnEvent(DISPID id, std::span<VARIANT> args) {
  switch (id) {
    case DISPID_CLN_ONSESSIONOPEN: open = true; break;
    case DISPID_CLN_ONSESSIONCLOSED:
    case DISPID_CLN_ONSESSIONREJECTED: open = false; break;
    case DISPID_CLN_ONPEERCONNECTED: {
      Bstr name;
      if (SUCCEEDED(ctl_->GetPeerName(args[0].lVal, name.Out())) && name.View() == u"res") resident = args[0].lVal;
      break;
    }
    case DISPID_CLN_ONPEERDISCONNECTED:
      if (args[0].lVal == resident) resident = 0;
      break;
    case DISPID_CLN_ONCHATMESSAGE: ++chats; break;
    case DISPID_CLN_ONBINARYMESSAGE: ++binaries; break;
    case DISPID_CLN_ONINFILEREQUESTED:
      if (!acceptFilesIn.empty()) {
        const std::u16string to = acceptFilesIn + u"/" + std::u16string(BstrView(*args[1].pbstrVal));
        SysReAllocString(args[1].pbstrVal, to.c_str());
        *args[2].pboolVal = VARIANT_TRUE;
      }
      break;
    case DISPID_CLN_ONINFILEDONE:
    case DISPID_CLN_ONOUTFILEDONE:
      ++(id == DISPID_CLN_ONINFILEDONE ? filesIn : filesOut);
      if (args[1].lVal != 0) ++failedFiles;
      break;
    case DISPID_CLN_ONTALKINVITED: *args[1].pboolVal = acceptTalks ? VARIANT_TRUE : VARIANT_FALSE; break;
    case DISPID_CLN_ONTALKBEGAN: ++talksBegan; break;
    case DISPID_CLN_ONTALKENDED: ++talksEnded; break;
    default: break;
  }
  return S_OK;
}

void TParty::ChooseDevices(const std::u16string& sound) {
  auto find = [&](HRESULT (ItwParleyClnX::*count)(LONG*), HRESULT (ItwParleyClnX::*name)(LONG, BSTR*),
                  const std::u16string& wanted) {
    LONG n = 0;
    (ctl_.Get()->*count)(&n);
    for (LONG i = 0; i < n; ++i) {
      Bstr text;
      if (SUCCEEDED((ctl_.Get()->*name)(i, text.Out())) && text.View() == wanted) return i;
    }
    Fail("no device named " + win32::WideToAnsi(wanted));
  };
  ctl_->put_RecordingDevice(find(&ItwParleyClnX::GetRecordingDeviceCount, &ItwParleyClnX::GetRecordingDeviceName, sound));
  ctl_->put_PlaybackDevice(find(&ItwParleyClnX::GetPlaybackDeviceCount, &ItwParleyClnX::GetPlaybackDeviceName, sound));
  ctl_->FindCaptureCapabilities();
  VARIANT_BOOL ok = VARIANT_FALSE;
  ctl_->SelectCaptureDevice(
      find(&ItwParleyClnX::GetCaptureDeviceCount, &ItwParleyClnX::GetCaptureDeviceName, u"twParley Test Pattern"), &ok);
}

Variant Bytes(const std::string& text) {
  Variant v;
  if (FAILED(VariantFromBytes(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), v.Out())))
    throw std::bad_alloc();
  return v;
}

// One churning client: logs in, does its session's work, leaves, again.
class TChurner {
 public:
  TChurner(int index, uint16_t port, const std::filesystem::path& outbox) : port_(port) {
    file_ = outbox / ("note-" + std::to_string(index) + ".txt");
    std::ofstream(file_) << std::string(20000, 'n');
  }

  // Advances as far as the session allows now; true when it ended a session.
  bool Step(int64_t session);
  // Whether Step would advance.
  bool Ready() const;
  bool Idle() const { return state_ == State::Idle; }

 private:
  enum class State { Idle, Opening, Filing, Talking, Ending };
  void SendMessages();
  void Leave() {
    party_.Close();
    state_ = State::Idle;
  }

  TParty party_;
  uint16_t port_;
  std::filesystem::path file_;
  State state_ = State::Idle;
  int64_t session_ = 0;
  int64_t filesOut_ = 0;
  Clock::time_point talkEnds_{};
};

bool TChurner::Ready() const {
  switch (state_) {
    case State::Idle: return true;
    case State::Opening: return party_.open && party_.resident != 0;
    case State::Filing: return party_.filesOut > filesOut_;
    case State::Talking: return party_.talksBegan > party_.talksEnded && Clock::now() >= talkEnds_;
    case State::Ending: return party_.talksEnded == party_.talksBegan;
  }
  return false;
}

bool TChurner::Step(int64_t session) {
  if (!Ready()) return false;
  switch (state_) {
    case State::Idle:
      session_ = session;
      party_.Login(port_, u"", u"");
      state_ = State::Opening;
      return false;
    case State::Opening:
      SendMessages();
      if (Talks(session_)) {
        party_.ChooseDevices(u"Virtual sound device of a guest");
        VARIANT_BOOL ok = VARIANT_FALSE;
        party_->BeginTalk(party_.resident, VARIANT_TRUE, VARIANT_TRUE, &ok);
        if (!ok) Fail("BeginTalk refused");
        talkEnds_ = Clock::now() + kTalkLength;
        state_ = State::Talking;
        return false;
      }
      if (SendsFile(session_)) {
        filesOut_ = party_.filesOut;
        Bstr path(win32::AnsiToWide(file_.string()));
        VARIANT_BOOL ok = VARIANT_FALSE;
        party_->RequestOutFile(party_.resident, path.Get(), &ok);
        if (!ok) Fail("RequestOutFile refused");
        state_ = State::Filing;
        return false;
      }
      Leave();
      return true;
    case State::Talking:
      party_->EndTalk();
      state_ = State::Ending;
      return false;
    case State::Ending:
    case State::Filing:
      Leave();
      return true;
  }
  return false;
}

void TChurner::SendMessages() {
  Bstr chat(u"Hello, resident: session " + win32::AnsiToWide(std::to_string(session_)));
  Variant toResident = Bytes("binary " + std::to_string(session_)), toHost = Bytes("to the host");
  VARIANT_BOOL a = VARIANT_FALSE, b = VARIANT_FALSE, c = VARIANT_FALSE;
  party_->SendChatMessage(party_.resident, chat.Get(), &a);
  party_->SendBinaryMessage(party_.resident, &toResident, &b);
  party_->SendBinaryMessage(0, &toHost, &c);
  if (!a || !b || !c) Fail("a message was refused");
}

std::vector<TSample> Sessions(test::THostProcess& host, int sessions, int samples, const std::string& folder) {
  TParty resident;
  resident.acceptTalks = true;
  resident.acceptFilesIn = win32::AnsiToWide(folder + "inbox");
  std::filesystem::create_directories(folder + "inbox");
  resident.ChooseDevices(u"Virtual sound device of the resident");
  resident.Login(host.Port(), u"res", u"pw");
  WaitFor("the resident's login", [&] { return resident.open; });

  std::vector<std::unique_ptr<TChurner>> churners;
  for (int i = 0; i < kChurners; ++i)
    churners.push_back(std::make_unique<TChurner>(i, host.Port(), std::filesystem::path(folder)));
  std::vector<TSample> out{TSample::Now(0, host.Pid())};
  int64_t started = 0, ended = 0;
  for (int step = 1; step <= samples; ++step) {
    const int64_t target = int64_t{sessions} * step / samples;
    while (ended < target) {
      for (auto& c : churners) {
        // A session is numbered when it starts.
        if (c->Idle() && started >= target) continue;
        if (c->Idle()) ++started;
        if (c->Step(started - 1)) ++ended;
      }
      WaitFor("sessions", [&] {
        return std::any_of(churners.begin(), churners.end(),
                           [&](auto& c) { return c->Ready() && !(c->Idle() && started >= target); }) ||
               (ended >= target);
      });
    }
    // Each step's last sessions are whole before the sample: every churner idle.
    out.push_back(TSample::Now(static_cast<double>(ended), host.Pid()));
  }
  int64_t files = 0, talks = 0;
  for (int64_t n = 0; n < sessions; ++n) files += SendsFile(n), talks += Talks(n);
  const bool heard =
      win32::RunUntil([&] { return resident.chats == sessions && resident.filesIn == files; }, kStallMs);
  if (!heard || resident.binaries != sessions || resident.failedFiles || resident.talksBegan != talks)
    Fail("of " + std::to_string(sessions) + " sessions the resident had " + std::to_string(resident.chats) +
         " chats, " + std::to_string(resident.binaries) + " binaries, " + std::to_string(resident.filesIn) +
         " files (" + std::to_string(resident.failedFiles) + " failed) and " + std::to_string(resident.talksBegan) +
         " talks");
  return out;
}

int IntOption(const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (*end != '\0' || v < 1 || v > 10'000'000) Fail(std::string("not a count: ") + text);
  return static_cast<int>(v);
}

// The programs and libraries the run uses.
struct TBuild {
  test::THostPaths host{TW_HOST_PROGRAM, TW_SERVER_CONTROL, TW_REGSVR};
  std::string clientControl = TW_CLIENT_CONTROL;

  explicit TBuild(const std::string& folder = {}) {
    if (folder.empty()) return;
    host = {folder + "/host/twParleySrv", folder + "/server/twParleySrv_free.so", folder + "/tools/twregsvr"};
    clientControl = folder + "/client/twParleyCln_free.so";
  }
};

}  // namespace

int main(int argc, char** argv) {
  int rejected = 80000, sessions = 20000, samples = 40;
  std::string buildFolder;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--rejected") rejected = IntOption(argv[i + 1]);
    else if (arg == "--sessions") sessions = IntOption(argv[i + 1]);
    else if (arg == "--samples") samples = std::max(4, IntOption(argv[i + 1]));
    else if (arg == "--build") buildFolder = argv[i + 1];
    else Fail("usage: host_memory_bench [--rejected N] [--sessions N] [--samples N] [--build DIR]");
  }
  const TBuild build(buildFolder);
  bench::RaiseFileLimit();
  test::TempRegistry registry;
  if (test::CallExport(build.clientControl.c_str(), "DllRegisterServer") != S_OK)
    Fail("cannot register the client control " + build.clientControl);
  // A virtual sound device each for the resident and the guest that talks
  // with it: a tone to send, a sink for what they play.
  auto residentDevice = std::make_shared<dsound::VirtualSoundDevice>("Virtual sound device of the resident", false);
  auto guestDevice = std::make_shared<dsound::VirtualSoundDevice>("Virtual sound device of a guest", false);
  residentDevice->CaptureTone(440, 8000);
  guestDevice->CaptureTone(660, 8000);
  dsound::ScopedSoundDevices devices({residentDevice, guestDevice});

  test::THostSetup setup;
  setup.Users = "[res]\r\nPswd=pw\r\n";
  test::THostProcess host(build.host, setup);
  if (!host.WaitUntilListening()) Fail("the host did not start:\n" + host.Output());
  std::printf("%s, pid %d on port %u: %d rejected logins, then %d sessions\n", build.host.Program.c_str(),
              static_cast<int>(host.Pid()), host.Port(), rejected, sessions);

  auto t0 = Clock::now();
  const std::vector<TSample> rejections = RejectedLogins(host, rejected, samples);
  Report("rejected logins", "attempt", rejections, std::chrono::duration<double>(Clock::now() - t0).count());
  t0 = Clock::now();
  const std::vector<TSample> churn = Sessions(host, sessions, samples, registry.Folder());
  Report("sessions", "session", churn, std::chrono::duration<double>(Clock::now() - t0).count());
  if (!host.Alive()) Fail("the host ended:\n" + host.Output());
  // The controls die from the message loop once released.
  win32::RunUntil([] { return false; }, 50);
  CoFreeUnusedLibraries();
  return 0;
}
