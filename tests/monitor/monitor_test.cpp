// pylaxctl monitor as a process against qm4sim, publishing to a real
// mosquitto broker that a real MQTT client subscribes to, and scraped by a
// real HTTP client.

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "monitor/meter_id.h"
#include "tests/support/core_fixture.h"

extern char** environ;

namespace {
using nlohmann::json;

bool WaitUntil(const std::function<bool()>& done, int seconds = 20) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// A program with stdout and stderr in files of the current directory.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, const std::string& name) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, (name + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&files, 2, (name + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

int Finish(pid_t pid, int signal = 0) {
  if (signal != 0) kill(pid, signal);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class Broker {
 public:
  // Only pylax with its password gets in on port, a plain listener; more
  // lines of configuration may follow.
  explicit Broker(int port, const std::string& more = "") : port_(port) {
    EXPECT_EQ(Finish(Spawn(MOSQUITTO_PASSWD_PATH, {"-b", "-c", "passwd", "pylax", "s3cret"}, "passwd")), 0);
    std::ofstream("mosquitto.conf") << "per_listener_settings false\nallow_anonymous false\n"
                                    << "password_file " << Here("passwd") << "\n"
                                    // Run as root, it would change to a user who cannot read our directory.
                                    << "user " << getpwuid(getuid())->pw_name << "\n"
                                    << "listener " << port << " 127.0.0.1\n" << more;
    Start();
  }
  static std::string Here(const std::string& file) { return std::filesystem::current_path().string() + "/" + file; }
  ~Broker() { Stop(); }
  void Start() {
    pid_ = Spawn(MOSQUITTO_PATH, {"-c", "mosquitto.conf"}, "mosquitto");
    ASSERT_TRUE(WaitUntil([this] { return Accepts(); })) << ReadWholeFile("mosquitto.err");
  }
  void Stop() {
    if (pid_ > 0) Finish(pid_, SIGTERM);
    pid_ = -1;
  }

 private:
  bool Accepts() const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
  }
  int port_;
  pid_t pid_ = -1;
};

// A libmosquitto client subscribed to pylax/# and homeassistant/#, keeping
// every message, reconnecting by itself.
class Subscriber {
 public:
  explicit Subscriber(int port) {
    mosquitto_lib_init();
    client_ = mosquitto_new(nullptr, true, this);
    mosquitto_connect_callback_set(client_, [](mosquitto* m, void*, int) {
      mosquitto_subscribe(m, nullptr, "pylax/#", 1);
      mosquitto_subscribe(m, nullptr, "homeassistant/#", 1);
    });
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* message) {
      auto* me = static_cast<Subscriber*>(self);
      std::lock_guard<std::mutex> hold(me->mutex_);
      me->messages_.emplace_back(message->topic,
                                 std::string(static_cast<const char*>(message->payload), message->payloadlen));
    });
    mosquitto_reconnect_delay_set(client_, 1, 1, false);
    mosquitto_username_pw_set(client_, "pylax", "s3cret");
    mosquitto_connect(client_, "127.0.0.1", port, 30);
    mosquitto_loop_start(client_);
  }
  ~Subscriber() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, true);
    mosquitto_destroy(client_);
  }
  // The last payload on topic, "" when none came.
  std::string Last(const std::string& topic) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto it = messages_.rbegin(); it != messages_.rend(); ++it)
      if (it->first == topic) return it->second;
    return "";
  }
  size_t Count(const std::string& topicPrefix) {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::count_if(messages_.begin(), messages_.end(),
                         [&](const auto& m) { return m.first.rfind(topicPrefix, 0) == 0; });
  }
  bool WaitFor(const std::string& topic, const std::string& payload, int seconds = 20) {
    return WaitUntil([&] { return Last(topic) == payload; }, seconds);
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    messages_.clear();
  }

 private:
  mosquitto* client_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> messages_;
};

// GET /metrics, checked line by line against the text exposition format:
// HELP and TYPE before a family's samples, names and labels well formed,
// numbers that parse. The samples by "name{labels}".
std::map<std::string, double> Scrape(int port) {
  std::map<std::string, double> samples;
  const auto response = httplib::Client("127.0.0.1", port).Get("/metrics");
  EXPECT_TRUE(response && response->status == 200);
  if (!response) return samples;
  EXPECT_EQ(response->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .+)");
  static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (gauge|counter))");
  static const std::regex sample(R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-z_]+="[^"\\]*",?)*\})? (\S+))");
  std::string typed;
  for (const std::string& line : SplitLines(response->body)) {
    std::smatch m;
    if (std::regex_match(line, m, help)) continue;
    if (std::regex_match(line, m, type)) {
      typed = m[1];
      EXPECT_EQ(m[2] == "counter", typed.size() > 6 && typed.substr(typed.size() - 6) == "_total") << line;
      continue;
    }
    EXPECT_TRUE(std::regex_match(line, m, sample)) << line;
    EXPECT_EQ(m[1], typed) << "a sample outside its family: " << line;
    size_t used = 0;
    samples[line.substr(0, line.rfind(' '))] = std::stod(m[4].str(), &used);
    EXPECT_EQ(used, m[4].length()) << line;
  }
  return samples;
}

int Lines(const std::string& file, const std::string& text) {
  int count = 0;
  for (const std::string& line : SplitLines(ReadWholeFile(file))) count += line.find(text) != std::string::npos;
  return count;
}

class Monitor : public ::testing::Test {
 protected:
  void StartSim() {
    sim_ = std::make_unique<SimProcess>(
        std::vector<std::string>{"--static", "--meter", "3:QM4C", "--meter", "7:QM4A", "--meter", "9:QM4B"});
    // Values the simulator then serves, exactly representable as floats.
    for (const char* pin : {"setfloat 3 258 1234.5", "setfloat 3 276 2.25", "setfloat 3 290 401.25",
                            "setfloat 7 260 42.75", "setfloat 9 262 3.5", "setfloat 9 272 17.5"})
      EXPECT_EQ(sim_->Command(pin), "ok");
    // The monitor's port is a link of ours, so that a new simulator can take
    // the old one's place.
    unlink("bus");
    ASSERT_EQ(symlink(sim_->LinkPath().c_str(), "bus"), 0);
  }
  TempCurrentDirectory cwd_;
  std::unique_ptr<SimProcess> sim_;
};
}  // namespace

TEST(MonitorIds, BusIdIsThePortNameMadeSafeForTopics) {
  const std::pair<const char*, const char*> cases[] = {
      {"COM4:", "COM4"},
      {"/dev/ttyUSB9", "ttyUSB9"},
      {"/dev/pylax-no/such port", "pylax-no_such_port"},
      {"tcp://10.0.0.5:502", "tcp___10_0_0_5_502"},
  };
  for (const auto& [port, id] : cases) EXPECT_EQ(BusId(port), id) << port;
  EXPECT_EQ(MeterId("COM4", 17), "COM4_17");
}

TEST_F(Monitor, RefusesWhatCanNeverWorkBeforeTouchingTheBus) {
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(taken, 1);
  socklen_t size = sizeof address;
  getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"monitor", "--mqtt-password", "s3cret"}, 2, "never from the command line"},
      {{"monitor", "--mqtt-password=s3cret"}, 2, "never from the command line"},
      {{"monitor", "--mqtt", "http://broker"}, 9, "--mqtt wants mqtt://HOST[:PORT]"},
      {{"monitor", "--mqtt", "mqtt://user:s3cret@broker"}, 9, "--mqtt wants"},
      {{"monitor", "--mqtt", "mqtt://broker:70000"}, 9, "bad port"},
      {{"monitor", "--prometheus", "127.0.0.1:"}, 9, "--prometheus wants ADDR:PORT"},
      {{"monitor", "--prometheus", busy}, 9, "cannot listen on " + busy},
      {{"monitor", "--interval", "0"}, 2, "--interval"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"--port", "/dev/pylax-no-such-port"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(Finish(Spawn(PYLAXCTL_PATH, args, "tool")), c.status) << c.args.back();
    const std::string err = ReadWholeFile("tool.err");
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
  }
  close(taken);
}

// Asked to end in the middle of a scan of 10 to 255 (three minutes with
// nothing there), or while waiting for a port that is not there.
TEST_F(Monitor, EndsWhenAskedWhileScanningOrWaitingForThePort) {
  StartSim();
  const struct {
    const char* port;
    const char* said;
  } cases[] = {{"bus", "found"}, {"/dev/pylax-no-such-port", "Unable to open /dev/pylax-no-such-port: "
                                                              "/dev/pylax-no-such-port does not exist; trying again every 5 s"}};
  for (const auto& c : cases) {
    const pid_t monitor = Spawn(PYLAXCTL_PATH, {"--port", c.port, "monitor", "--start", "10", "--end", "255"}, "monitor");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    kill(monitor, SIGTERM);
    int status = 0;
    EXPECT_TRUE(WaitUntil([&] { return waitpid(monitor, &status, WNOHANG) == monitor; }, 10)) << c.port;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (!WIFEXITED(status)) Finish(monitor, SIGKILL);
    EXPECT_EQ(Lines("monitor.err", c.said), c.said == std::string("found") ? 0 : 1) << ReadWholeFile("monitor.err");
  }
}

TEST_F(Monitor, PublishesTheServedValuesThroughOutagesFaultsAndTheEnd) {
  StartSim();
  const int mqttPort = FreePort();
  const int httpPort = FreePort();
  Broker broker(mqttPort);
  Subscriber subscriber(mqttPort);
  // Every option from the file, as a service runs it.
  std::ofstream("monitor.conf") << "port = \"COM4=" << cwd_.Path().string() << "/bus\"\nstart = 3\nend = 9\n"
                                << "interval = 0.5\nmqtt = \"mqtt://127.0.0.1:" << mqttPort << "\"\n"
                                << "mqtt-password = \"s3cret\"\nmqtt-user = \"pylax\"\n"
                                << "prometheus = \"127.0.0.1:" << httpPort << "\"\njson = true\n";
  const pid_t monitor = Spawn(PYLAXCTL_PATH, {"monitor", "--config", "monitor.conf"}, "monitor");

  // States with the served values, retained, and the discovery configs.
  for (const char* meter : {"COM4_3", "COM4_7", "COM4_9"}) {
    ASSERT_TRUE(WaitUntil([&] { return !subscriber.Last(std::string("pylax/") + meter + "/state").empty(); }))
        << meter << ReadWholeFile("monitor.err");
    EXPECT_EQ(subscriber.Last(std::string("pylax/") + meter + "/availability"), "online");
  }
  EXPECT_EQ(subscriber.Last("pylax/COM4/availability"), "online");
  const struct {
    const char* meter;
    const char* key;
    double value;
  } served[] = {{"COM4_3", "KWH", 1234.5}, {"COM4_3", "KW-B", 2.25}, {"COM4_3", "V-AC", 401.25},
                {"COM4_7", "KW", 42.75},   {"COM4_9", "KVAR", 3.5},  {"COM4_9", "AMPS-AVG", 17.5}};
  for (const auto& s : served) {
    const json state = json::parse(subscriber.Last(std::string("pylax/") + s.meter + "/state"));
    EXPECT_EQ(state[s.key], s.value) << s.meter << " " << s.key;
    EXPECT_EQ(state["meter"], s.meter);
    EXPECT_TRUE(std::regex_match(state["time"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  }
  EXPECT_EQ(json::parse(subscriber.Last("pylax/COM4_7/state")).size(), 4u);  // time, meter, KWH, KW
  EXPECT_EQ(json::parse(subscriber.Last("pylax/COM4_3/state"))["BUFFER"], "NOT FULL");
  const struct {
    const char* topic;
    const char* deviceClass;
    const char* stateClass;
    const char* unit;
    const char* value;
    const char* device;
  } configs[] = {
      {"COM4_3/kwh", "energy", "total_increasing", "kWh", "{{ value_json['KWH'] }}", "Orvant QM4C Power Meter at 3"},
      {"COM4_7/kw", "power", "measurement", "kW", "{{ value_json['KW'] }}", "Orvant QM4A Power Meter at 7"},
      {"COM4_9/kvar", "reactive_power", "measurement", "var", "{{ value_json['KVAR'] * 1000 }}",
       "Orvant QM4B Power Meter at 9"},
      {"COM4_9/pf_a", "power_factor", "measurement", nullptr, "{{ value_json['PF-A'] }}",
       "Orvant QM4B Power Meter at 9"},
  };
  for (const auto& c : configs) {
    const std::string topic = std::string("homeassistant/sensor/") + c.topic + "/config";
    ASSERT_TRUE(WaitUntil([&] { return !subscriber.Last(topic).empty(); })) << topic;
    const json config = json::parse(subscriber.Last(topic));
    const std::string meter = std::string(c.topic).substr(0, 6);
    EXPECT_EQ(config["unique_id"], "pylax_" + std::string(c.topic).replace(6, 1, "_")) << c.topic;
    EXPECT_EQ(config["state_topic"], "pylax/" + meter + "/state");
    EXPECT_EQ(config["device_class"], c.deviceClass);
    EXPECT_EQ(config["state_class"], c.stateClass);
    EXPECT_EQ(config.contains("unit_of_measurement") ? config["unit_of_measurement"] : json(nullptr),
              c.unit ? json(c.unit) : json(nullptr));
    EXPECT_EQ(config["value_template"], c.value);
    EXPECT_EQ(config["device"]["name"], c.device);
    EXPECT_EQ(config["device"]["model"], std::string(c.device).substr(7, 4));
    EXPECT_EQ(config["availability"][0]["topic"], "pylax/" + meter + "/availability");
    EXPECT_EQ(config["availability"][1]["topic"], "pylax/COM4/availability");
  }
  EXPECT_EQ(subscriber.Count("homeassistant/sensor/COM4_3/"), 23u);
  EXPECT_EQ(subscriber.Count("homeassistant/sensor/COM4_7/"), 2u);

  // /metrics: the same values in base units, while scrapes come at once
  // from many clients and the rounds go on.
  std::map<std::string, double> metrics = Scrape(httpPort);
  const std::string m3 = R"(meter="COM4_3",model="QM4C")", m7 = R"(meter="COM4_7",model="QM4A")",
                    m9 = R"(meter="COM4_9",model="QM4B")";
  const std::pair<std::string, double> samples[] = {
      {"pylax_energy_joules_total{" + m3 + R"(,phase="all"})", 4444200000},
      {"pylax_power_watts{" + m3 + R"(,phase="B"})", 2250},
      {"pylax_line_voltage_volts{" + m3 + R"(,phase="AC"})", 401.25},
      {"pylax_power_watts{" + m7 + R"(,phase="all"})", 42750},
      {"pylax_reactive_power_volt_amperes_reactive{" + m9 + R"(,phase="all"})", 3500},
      {"pylax_current_amperes{" + m9 + R"(,phase="all"})", 17.5},
      {"pylax_up{" + m7 + "}", 1},
      {"pylax_poll_transactions_total{" + m9 + R"(,result="timeout"})", 0},
  };
  for (const auto& [name, value] : samples) EXPECT_EQ(metrics[name], value) << name;
  EXPECT_EQ(metrics.count("pylax_power_watts{" + m7 + R"(,phase="A"})"), 0u);  // a QM4A has no phases
  EXPECT_GT(metrics["pylax_poll_transactions_total{" + m3 + R"(,result="ok"})"], 0);
  const double rounds = metrics["pylax_poll_rounds_total"];
  std::vector<std::thread> scrapers;
  for (int i = 0; i < 8; ++i)
    scrapers.emplace_back([&] {
      for (int k = 0; k < 10; ++k) Scrape(httpPort);
    });
  for (std::thread& t : scrapers) t.join();
  EXPECT_TRUE(WaitUntil([&] { return Scrape(httpPort)["pylax_poll_rounds_total"] >= rounds + 3; }));

  // A meter's fault: offline after 3 failed polls, online when it answers.
  sim_->Command("fault 9 silent");
  EXPECT_TRUE(subscriber.WaitFor("pylax/COM4_9/availability", "offline"));
  metrics = Scrape(httpPort);
  EXPECT_EQ(metrics["pylax_up{" + m9 + "}"], 0);
  EXPECT_EQ(metrics.count("pylax_current_amperes{" + m9 + R"(,phase="all"})"), 0u);  // no stale readings
  EXPECT_GE(metrics["pylax_poll_transactions_total{" + m9 + R"(,result="timeout"})"], 3);
  EXPECT_EQ(subscriber.Last("pylax/COM4_3/availability"), "online");
  sim_->Command("fault 9 none");
  EXPECT_TRUE(subscriber.WaitFor("pylax/COM4_9/availability", "online"));

  // The broker goes away and comes back: polling goes on meanwhile, and
  // everything is published again.
  broker.Stop();
  const int before = Lines("monitor.out", R"("meter":"COM4_3")");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_GE(Lines("monitor.out", R"("meter":"COM4_3")"), before + 3);
  subscriber.Clear();
  broker.Start();
  EXPECT_TRUE(WaitUntil([&] { return !subscriber.Last("homeassistant/sensor/COM4_3/kwh/config").empty(); }, 40));
  EXPECT_TRUE(WaitUntil([&] { return !subscriber.Last("pylax/COM4_9/state").empty(); }));
  EXPECT_EQ(subscriber.Last("pylax/COM4/availability"), "online");
  EXPECT_EQ(Lines("monitor.err", "lost; reconnecting"), 1);

  // The port goes away: said once, the meters offline, tried again until
  // a bus is back behind it.
  sim_.reset();
  EXPECT_TRUE(subscriber.WaitFor("pylax/COM4_7/availability", "offline"));
  std::this_thread::sleep_for(std::chrono::seconds(6));
  StartSim();
  EXPECT_TRUE(subscriber.WaitFor("pylax/COM4_7/availability", "online"));
  EXPECT_EQ(Lines("monitor.err", "has gone away"), 1);
  EXPECT_EQ(Lines("monitor.err", "COM4: is open again; polling"), 1);

  // SIGTERM: offline said for every meter and the monitor itself, exit 0.
  EXPECT_EQ(Finish(monitor, SIGTERM), 0);
  for (const char* topic : {"pylax/COM4_3/availability", "pylax/COM4_7/availability", "pylax/COM4_9/availability",
                            "pylax/COM4/availability"})
    EXPECT_TRUE(subscriber.WaitFor(topic, "offline", 5)) << topic;
  EXPECT_EQ(ReadWholeFile("monitor.err").find("s3cret"), std::string::npos);
}

// mqtts: the broker's certificate, signed by a CA of the test's own, is
// checked against --mqtt-ca-file; the states arrive through it. A meter
// that answers only after the scan is found by the rescan SIGHUP asks for.
TEST_F(Monitor, PublishesOverTlsToABrokerSignedByItsCaFileAndRescansOnHangUp) {
  std::ofstream("san.ext") << "subjectAltName=IP:127.0.0.1\n";
  for (const std::string command :
       {"req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=pylax-test-ca",
        "req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1",
        "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile san.ext"}) {
    std::vector<std::string> args;
    std::stringstream words(command);
    for (std::string word; words >> word;) args.push_back(word);
    ASSERT_EQ(Finish(Spawn(OPENSSL_PATH, args, "openssl")), 0) << ReadWholeFile("openssl.err");
  }
  StartSim();
  const int plainPort = FreePort();
  const int tlsPort = FreePort();
  Broker broker(plainPort, "listener " + std::to_string(tlsPort) + " 127.0.0.1\ncafile " + Broker::Here("ca.pem") +
                               "\ncertfile " + Broker::Here("server.pem") + "\nkeyfile " + Broker::Here("server.key") +
                               "\n");
  Subscriber subscriber(plainPort);
  EXPECT_EQ(sim_->Command("fault 9 silent"), "ok");
  setenv("PYLAX_MQTT_PASSWORD", "s3cret", 1);
  const pid_t monitor = Spawn(PYLAXCTL_PATH,
                              {"--port", "bus", "monitor", "--start", "7", "--end", "9", "--mqtt-user", "pylax",
                               "--mqtt", "mqtts://127.0.0.1:" + std::to_string(tlsPort), "--mqtt-ca-file", "ca.pem"},
                              "monitor");
  unsetenv("PYLAX_MQTT_PASSWORD");
  EXPECT_TRUE(WaitUntil([&] { return !subscriber.Last("pylax/bus_7/state").empty(); })) << ReadWholeFile("monitor.err");
  EXPECT_EQ(json::parse(subscriber.Last("pylax/bus_7/state"))["KW"], 42.75);
  EXPECT_EQ(sim_->Command("fault 9 none"), "ok");
  kill(monitor, SIGHUP);
  EXPECT_TRUE(WaitUntil([&] { return !subscriber.Last("pylax/bus_9/state").empty(); })) << ReadWholeFile("monitor.err");
  EXPECT_EQ(json::parse(subscriber.Last("pylax/bus_9/state"))["KVAR"], 3.5);
  EXPECT_EQ(Lines("monitor.err", "SIGHUP: scanning addresses 7 to 9 again"), 1);
  EXPECT_EQ(Lines("monitor.err", "found 09 - Orvant QM4B Power Meter (bus_9)"), 1);
  EXPECT_EQ(Finish(monitor, SIGTERM), 0);
  EXPECT_TRUE(subscriber.WaitFor("pylax/bus/availability", "offline", 5));
}
