// pylaxctl monitor as a process against qm4sim, publishing to a real
// mosquitto broker that a real MQTT client subscribes to, and scraped by a
// real HTTP client.

#include <nlohmann/json.hpp>

#include "tests/monitor/monitor_support.h"

namespace {
using nlohmann::json;

class Monitor : public ::testing::Test {
 protected:
  // qm4sim on a pseudo terminal behind our link "bus" (so that a new one can
  // take the old one's place), or more: as a gateway.
  void StartSim(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"--static", "--meter", "3:QM4C", "--meter", "7:QM4A", "--meter", "9:QM4B"};
    args.insert(args.end(), more.begin(), more.end());
    sim_ = std::make_unique<SimProcess>(args);
    // Values the simulator then serves, exactly representable as floats.
    for (const char* pin : {"setfloat 3 258 1234.5", "setfloat 3 276 2.25", "setfloat 3 290 401.25",
                            "setfloat 7 260 42.75", "setfloat 9 262 3.5", "setfloat 9 272 17.5"})
      EXPECT_EQ(sim_->Command(pin), "ok");
    unlink("bus");
    if (more.empty()) {
      ASSERT_EQ(symlink(sim_->LinkPath().c_str(), "bus"), 0);
    }
  }
  TempCurrentDirectory cwd_;
  std::unique_ptr<SimProcess> sim_;
};

// A loopback socket listening on a port of its own, with SO_REUSEPORT as
// another monitor of an earlier version held its port, or without.
class Listener {
 public:
  explicit Listener(bool reusePort) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    const int on = 1;
    if (reusePort) setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 1);
    socklen_t size = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    address_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~Listener() { close(fd_); }
  const std::string& Address() const { return address_; }

 private:
  int fd_;
  std::string address_;
};
}  // namespace

// Each refused at once with its reason (a password never repeated), before
// the bus is touched: the monitor would otherwise wait for its missing port
// for ever, publishing nowhere.
TEST_F(Monitor, RefusesWhatCanNeverWorkBeforeTouchingTheBus) {
  const Listener plain(false), shared(true);
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"monitor", "--mqtt-password", "s3cret"}, 2, "--mqtt-password: is taken from --mqtt-password-file"},
      {{"monitor", "--mqtt-password=s3cret"}, 2, "never from the command line"},
      {{"--mqtt-password", "s3cret", "monitor"}, 2, "never from the command line"},
      {{"monitor", "--mqtt", "http://broker"}, 9, "--mqtt wants mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not"},
      {{"monitor", "--mqtt", "mqtt://user:s3cret@broker"}, 9, "with no user or password in it"},
      {{"monitor", "--mqtt", "mqtt://broker:70000"}, 9, "\"mqtt://broker:70000\": the port is above 65535"},
      {{"monitor", "--mqtt", "mqtt://[::1"}, 9, "\"mqtt://[::1\": the '[' of the IPv6 address is not closed"},
      {{"monitor", "--mqtt", "mqtts://::1:8883"}, 9, "an IPv6 address goes in brackets"},
      {{"monitor", "--prometheus", "127.0.0.1:"}, 9, "--prometheus wants ADDR:PORT, not \"127.0.0.1:\": the port is empty"},
      {{"monitor", "--prometheus", "[::1:9464"}, 9, "is not closed"},
      {{"monitor", "--prometheus", plain.Address()}, 9, "cannot listen on " + plain.Address() + " for /metrics"},
      {{"monitor", "--prometheus", shared.Address()}, 9, "cannot listen on " + shared.Address() + " for /metrics"},
      {{"monitor", "--http", "127.0.0.1:"}, 9, "--http wants ADDR:PORT, not \"127.0.0.1:\": the port is empty"},
      {{"monitor", "--http", plain.Address()}, 9, "cannot listen on " + plain.Address() + " for the page"},
      {{"monitor", "--http", plain.Address(), "--prometheus", plain.Address()}, 9,
       "cannot listen on " + plain.Address() + " for /metrics and the page"},
      {{"monitor", "--http", "8080", "--http-password-file", "empty"}, 2,
       "--http-password-file: empty holds no password on its first line"},
      {{"monitor", "--archive", "sqlite:a.sqlite", "--archive", "ftp://host/x"}, 10,
       "ftp://host/x is not an archive: sqlite:PATH, influx://HOST[:PORT]/DATABASE or influxs://HOST[:PORT]/DATABASE"},
      {{"--port", "tcp://[::1:502", "monitor"}, 2, "tcp://[::1:502 is no gateway address"},
      {{"--port", "COM2=mbtcp://gw:http", "monitor"}, 2, "the port is not a number"},
      {{"monitor", "--interval", "0"}, 2, "--interval"},
      {{"monitor", "--bus-id", "hall a"}, 2, "--bus-id: may hold only letters, digits, '-' and '_'"},
      {{"monitor", "--mqtt-prefix", "pl#x"}, 2, "--mqtt-prefix: holds '+' or '#'"},
      {{"monitor", "--ha-discovery-prefix", "ha+x"}, 2, "--ha-discovery-prefix: holds '+' or '#'"},
      {{"monitor", "--mqtt-prefix", ""}, 2, "--mqtt-prefix: is empty"},
      {{"monitor", "--mqtt-prefix", "/pylax"}, 2, "starts or ends with '/'"},
      {{"monitor", "--mqtt-prefix", "pylax/"}, 2, "starts or ends with '/'"},
      {{"monitor", "--mqtt-prefix", "site//pylax"}, 2, "has an empty level ('//')"},
      {{"monitor", "--ha-discovery-prefix", "$SYS"}, 2, "starts with '$'"},
      {{"monitor", "--mqtt-prefix", "pl\xff"}, 2, "is not valid UTF-8"},
      {{"monitor", "--http-password-file", "/dev/zero"}, 2, "--http-password-file: /dev/zero is larger than 4096 bytes"},
      {{"monitor", "--influx-password-file", "/dev/zero"}, 2, "--influx-password-file: /dev/zero is larger than"},
      {{"monitor", "--interval", "nan"}, 2, "--interval: needs a decimal number from 0.1 to 86400"},
      {{"monitor", "--interval", "0x10"}, 2, "--interval: needs a decimal number from 0.1 to 86400"},
      {{"monitor", "--rescan-minutes", "nan"}, 2, "--rescan-minutes: needs a decimal number from 0 to 10080"},
      {{"monitor", "--archive-every", "inf"}, 2, "--archive-every: needs a decimal number from 0.01 to 10080"},
      {{"monitor", "--influx-password", "s3cret"}, 2, "--influx-password: is no option of pylaxctl"},
      {{"--http-password=s3cret", "monitor"}, 2, "--http-password: is no option of pylaxctl"},
      {{"monitor", "--Api-Token", "s3cret"}, 2, "--Api-Token: is no option of pylaxctl"},
      {{"monitor", "--mqtt-passwrd", "s3cret"}, 2, "--mqtt-passwrd: is no option of pylaxctl"},
      {{"monitor", "--passwd", "s3cret"}, 2, "--passwd: is no option of pylaxctl"},
      {{"monitor", "--mqtt-pass=s3cret"}, 2, "--mqtt-pass: is no option of pylaxctl"},
      {{"--influx-pw", "s3cret", "monitor"}, 2, "--influx-pw: is no option of pylaxctl"},
      {{"monitor", "--interval", "-1", "--intervl", "s3cret"}, 2, "--intervl: is no option of pylaxctl"},
  };
  std::ofstream("empty") << "\n";
  for (const auto& c : cases) {
    std::vector<std::string> args{"--port", "/dev/pylax-no-such-port"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(RunToEnd(PYLAXCTL_PATH, args, "tool", 15), c.status) << c.args.back();
    const std::string err = ReadWholeFile("tool.err");
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
  }
}

// Read as strictly as the command line: FILE:LINE and why, never the value.
TEST_F(Monitor, RefusesAConfigFileLineItCannotRead) {
  const std::pair<std::string, std::string> cases[] = {
      {"interval = 1\nintrval = 1\n", "monitor.conf:2: unknown option intrval"},
      {"# the bus\n\nport /dev/ttyS0\n", "monitor.conf:3: this line is no \"name = value\""},
      {"[monitor]\ninterval = 1\n", "monitor.conf:1: this line is no \"name = value\""},
      {"= 1\n", "monitor.conf:1: this line is no \"name = value\""},
      {"mqtt-password = \"s3cret\n", "monitor.conf:1: the value's quote is not closed"},
      {"mqtt-user = 'pylax\n", "monitor.conf:1: the value's quote is not closed"},
      {"mqtt-password = \"s3\"cret\"\n", "monitor.conf:1: something follows the value's closing quote"},
      {"mqtt-user = py\"lax\n", "monitor.conf:1: a quote inside a value that does not start with one"},
      {"help = true\n", "monitor.conf:1: unknown option help"},
      {"interval = nan\n", "--interval: needs a decimal number from 0.1 to 86400"},
      {"config = other.conf\n", "monitor.conf:1: unknown option config"},
      {std::string("mqtt-prefix = \"pl\0x\"\n", 21), "--mqtt-prefix: holds a NUL character"},
  };
  for (const auto& [text, message] : cases) {
    std::ofstream("monitor.conf") << text;
    EXPECT_EQ(RunToEnd(PYLAXCTL_PATH, {"--port", "/dev/pylax-no-such-port", "--config", "monitor.conf", "monitor"}, "tool", 15), 2)
        << text;
    const std::string err = ReadWholeFile("tool.err");
    EXPECT_EQ(err.rfind("pylaxctl: ", 0), 0u) << err;
    EXPECT_NE(err.find(message), std::string::npos) << err;
    EXPECT_EQ(err.find("s3"), std::string::npos) << err;
  }
}

// The listener of /metrics is running when MQTT fails to start; ending it
// then once waited for ever on a race, so it is asked many times over.
TEST_F(Monitor, EndsAtOnceWhenMqttFailsAfterMetricsListen) {
  const std::string metrics = "127.0.0.1:" + std::to_string(FreePort());
  for (int run = 0; run < 25; ++run)
    ASSERT_EQ(RunToEnd(PYLAXCTL_PATH,
                  {"--port", "/dev/pylax-no-such-port", "monitor", "--prometheus", metrics, "--mqtt", "http://x"}, "tool",
                  10),
              9)
        << "run " << run << ": " << ReadWholeFile("tool.err");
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
    Child monitor(PYLAXCTL_PATH, {"--port", c.port, "monitor", "--start", "10", "--end", "255"}, "monitor");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(monitor.End(SIGTERM, 10), 0) << c.port;
    EXPECT_EQ(Lines("monitor.err", c.said), c.said == std::string("found") ? 0 : 1) << ReadWholeFile("monitor.err");
  }
}

TEST_F(Monitor, PublishesTheServedValuesThroughOutagesFaultsAndTheEnd) {
  StartSim();
  const int mqttPort = FreePort();
  const int httpPort = FreePort();
  Broker broker(mqttPort);
  Subscriber subscriber(mqttPort);
  // Every option from the file, as a service runs it (the password as
  // earlier versions suggested it).
  std::ofstream("monitor.conf") << "# hall A\nport = \"COM4=" << cwd_.Path().string() << "/bus\"\nbus-id = hall-a\n"
                                << "start = 3\nend = 9\ninterval = 0.5   # seconds\n"
                                << "mqtt = 'mqtt://127.0.0.1:" << mqttPort << "'\n"
                                << "mqtt-password = \"s3cret\"\nmqtt-user = \"pylax\"\n"
                                << "prometheus = \"127.0.0.1:" << httpPort << "\"\njson = true\n";
  Child monitor(PYLAXCTL_PATH, {"monitor", "--config", "monitor.conf"}, "monitor");

  // States with the served values, retained, and the discovery configs.
  for (const char* meter : {"hall-a_3", "hall-a_7", "hall-a_9"}) {
    ASSERT_TRUE(WaitUntil([&] { return !subscriber.Last(std::string("pylax/") + meter + "/state").empty(); }))
        << meter << ReadWholeFile("monitor.err");
    EXPECT_EQ(subscriber.Last(std::string("pylax/") + meter + "/availability"), "online");
  }
  EXPECT_EQ(subscriber.Last("pylax/hall-a/availability"), "online");
  const struct {
    const char* meter;
    const char* key;
    double value;
  } served[] = {{"hall-a_3", "KWH", 1234.5}, {"hall-a_3", "KW-B", 2.25}, {"hall-a_3", "V-AC", 401.25},
                {"hall-a_7", "KW", 42.75},   {"hall-a_9", "KVAR", 3.5},  {"hall-a_9", "AMPS-AVG", 17.5}};
  for (const auto& s : served) {
    const json state = json::parse(subscriber.Last(std::string("pylax/") + s.meter + "/state"));
    EXPECT_EQ(state[s.key], s.value) << s.meter << " " << s.key;
    EXPECT_EQ(state["meter"], s.meter);
    EXPECT_TRUE(std::regex_match(state["time"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  }
  EXPECT_EQ(json::parse(subscriber.Last("pylax/hall-a_7/state")).size(), 4u);  // time, meter, KWH, KW
  EXPECT_EQ(json::parse(subscriber.Last("pylax/hall-a_3/state"))["BUFFER"], "NOT FULL");
  for (const char* topic : {"hall-a_3/kwh", "hall-a_9/kvar"}) {
    const std::string config = std::string("homeassistant/sensor/") + topic + "/config";
    ASSERT_TRUE(WaitUntil([&] { return !subscriber.Last(config).empty(); })) << config;
    EXPECT_EQ(json::parse(subscriber.Last(config))["state_topic"], "pylax/" + std::string(topic, 8) + "/state");
  }
  EXPECT_EQ(subscriber.Count("homeassistant/sensor/hall-a_3/"), 23u);
  EXPECT_EQ(subscriber.Count("homeassistant/sensor/hall-a_7/"), 2u);

  // /metrics: the same values in base units, while scrapes come at once
  // from many clients and the rounds go on.
  std::map<std::string, double> metrics = Scrape(httpPort);
  const std::string m3 = R"(meter="hall-a_3",model="QM4C")", m7 = R"(meter="hall-a_7",model="QM4A")",
                    m9 = R"(meter="hall-a_9",model="QM4B")";
  const std::pair<std::string, double> samples[] = {
      {"pylax_energy_joules_total{" + m3 + "}", 4444200000},
      {"pylax_phase_power_watts{" + m3 + R"(,phase="B"})", 2250},
      {"pylax_line_voltage_volts{" + m3 + R"(,phase="AC"})", 401.25},
      {"pylax_power_watts{" + m7 + "}", 42750},
      {"pylax_reactive_power_volt_amperes_reactive{" + m9 + "}", 3500},
      {"pylax_current_average_amperes{" + m9 + "}", 17.5},
      {"pylax_up{" + m7 + "}", 1},
      {"pylax_poll_transactions_total{" + m9 + R"(,result="timeout"})", 0},
  };
  for (const auto& [name, value] : samples) EXPECT_EQ(metrics[name], value) << name;
  EXPECT_EQ(metrics.count("pylax_phase_power_watts{" + m7 + R"(,phase="A"})"), 0u);  // a QM4A has no phases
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
  EXPECT_TRUE(subscriber.WaitFor("pylax/hall-a_9/availability", "offline"));
  metrics = Scrape(httpPort);
  EXPECT_EQ(metrics["pylax_up{" + m9 + "}"], 0);
  EXPECT_EQ(metrics.count("pylax_current_average_amperes{" + m9 + "}"), 0u);  // no stale readings
  EXPECT_GE(metrics["pylax_poll_transactions_total{" + m9 + R"(,result="timeout"})"], 3);
  EXPECT_EQ(subscriber.Last("pylax/hall-a_3/availability"), "online");
  sim_->Command("fault 9 none");
  EXPECT_TRUE(subscriber.WaitFor("pylax/hall-a_9/availability", "online"));

  // The broker goes away and comes back: polling goes on meanwhile, and
  // everything is published again.
  broker.Stop();
  const int before = Lines("monitor.out", R"("meter":"hall-a_3")");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_GE(Lines("monitor.out", R"("meter":"hall-a_3")"), before + 3);
  subscriber.Clear();
  broker.Start();
  EXPECT_TRUE(WaitUntil([&] { return !subscriber.Last("homeassistant/sensor/hall-a_3/kwh/config").empty(); }, 40));
  EXPECT_TRUE(WaitUntil([&] { return !subscriber.Last("pylax/hall-a_9/state").empty(); }));
  EXPECT_EQ(subscriber.Last("pylax/hall-a/availability"), "online");
  EXPECT_EQ(Lines("monitor.err", "lost; reconnecting"), 1);

  // The port goes away: said once, the meters offline, tried again until
  // a bus is back behind it.
  sim_.reset();
  EXPECT_TRUE(subscriber.WaitFor("pylax/hall-a_7/availability", "offline"));
  std::this_thread::sleep_for(std::chrono::seconds(6));
  StartSim();
  EXPECT_TRUE(subscriber.WaitFor("pylax/hall-a_7/availability", "online"));
  EXPECT_EQ(Lines("monitor.err", "has gone away"), 1);
  EXPECT_EQ(Lines("monitor.err", "COM4: is open again; polling"), 1);

  // SIGTERM: offline said for every meter and the monitor itself, exit 0.
  EXPECT_EQ(monitor.End(SIGTERM), 0);
  for (const char* topic : {"pylax/hall-a_3/availability", "pylax/hall-a_7/availability",
                            "pylax/hall-a_9/availability", "pylax/hall-a/availability"})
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
    ASSERT_EQ(RunToEnd(OPENSSL_PATH, args, "openssl"), 0) << ReadWholeFile("openssl.err");
  }
  StartSim();
  const int plainPort = FreePort();
  const int tlsPort = FreePort();
  Broker broker(plainPort, "listener " + std::to_string(tlsPort) + " 127.0.0.1\ncafile " + Broker::Here("ca.pem") +
                               "\ncertfile " + Broker::Here("server.pem") + "\nkeyfile " + Broker::Here("server.key") +
                               "\n");
  Subscriber subscriber(plainPort);
  EXPECT_EQ(sim_->Command("fault 9 silent"), "ok");
  Child monitor(PYLAXCTL_PATH,
                {"--port", "bus", "monitor", "--start", "7", "--end", "9", "--mqtt-user", "pylax", "--mqtt",
                 "mqtts://127.0.0.1:" + std::to_string(tlsPort), "--mqtt-ca-file", "ca.pem"},
                "monitor", -1, {"PYLAX_MQTT_PASSWORD=s3cret"});
  EXPECT_TRUE(WaitUntil([&] { return !subscriber.Last("pylax/bus_7/state").empty(); })) << ReadWholeFile("monitor.err");
  EXPECT_EQ(json::parse(subscriber.Last("pylax/bus_7/state"))["KW"], 42.75);
  EXPECT_EQ(sim_->Command("fault 9 none"), "ok");
  kill(monitor.Pid(), SIGHUP);
  EXPECT_TRUE(WaitUntil([&] { return !subscriber.Last("pylax/bus_9/state").empty(); })) << ReadWholeFile("monitor.err");
  EXPECT_EQ(json::parse(subscriber.Last("pylax/bus_9/state"))["KVAR"], 3.5);
  EXPECT_EQ(Lines("monitor.err", "SIGHUP: scanning addresses 7 to 9 again"), 1);
  EXPECT_EQ(Lines("monitor.err", "found 09 - Orvant QM4B Power Meter (bus_9)"), 1);
  EXPECT_EQ(monitor.End(SIGTERM), 0);
  EXPECT_TRUE(subscriber.WaitFor("pylax/bus/availability", "offline", 5));
}

// Over IPv6 wherever an address is taken (the gateway, the broker,
// /metrics), with the password from the service's credential: a device that
// is no QM4 is named once and never polled, and a meter found again as a
// model with fewer readings takes the sensors it lacks with it.
TEST_F(Monitor, LeavesOutForeignDevicesAndRemovesTheSensorsAModelLacks) {
  StartSim({"--tcp", "[::1]:0"});
  EXPECT_EQ(sim_->Command("idtext 9 Acme Flow Meter"), "ok");
  const int port = FreePort(), v6Port = FreePort(), httpPort = FreePort();
  Broker broker(port, "listener " + std::to_string(v6Port) + " ::1\n");
  Subscriber subscriber(port);
  std::filesystem::create_directory("credentials");
  std::ofstream("credentials/mqtt-password") << "s3cret\n";
  Child monitor(PYLAXCTL_PATH,
                {"--port", sim_->PortName(), "monitor", "--bus-id", "v6", "--start", "3", "--end", "9", "--interval",
                 "0.2", "--mqtt", "mqtt://[::1]:" + std::to_string(v6Port), "--mqtt-user", "pylax", "--prometheus",
                 "[::1]:" + std::to_string(httpPort)},
                "monitor", -1, {"CREDENTIALS_DIRECTORY=" + cwd_.Path().string() + "/credentials"});
  ASSERT_TRUE(WaitUntil([&] { return subscriber.Count("homeassistant/sensor/v6_3/") == 23; })) << ReadWholeFile("monitor.err");
  EXPECT_EQ(Scrape(httpPort, "::1")[R"(pylax_power_watts{meter="v6_7",model="QM4A"})"], 42750);

  EXPECT_EQ(sim_->Command("idtext 3 Orvant QM4A Power Meter"), "ok");
  kill(monitor.Pid(), SIGHUP);
  EXPECT_TRUE(WaitUntil([&] { return subscriber.Count("homeassistant/sensor/v6_3/kw_a/config", "") == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return subscriber.Count("homeassistant/sensor/v6_3/") == 23 + 21 + 2; }));
  for (const char* kept : {"kwh", "kw"}) {
    const json config = json::parse(subscriber.Last(std::string("homeassistant/sensor/v6_3/") + kept + "/config"));
    EXPECT_EQ(config["device"]["model"], "QM4A") << kept;
  }
  EXPECT_EQ(monitor.End(SIGTERM), 0);
  EXPECT_EQ(Lines("monitor.err", "found 09 - Acme Flow Meter, which is no QM4 meter: it is not polled"), 1);
  EXPECT_EQ(subscriber.Count("pylax/v6_9/"), 0u);
}

// A reader that stops reading --json's lines holds up neither the poll nor
// the end; what it missed is counted, and what it got is whole lines.
TEST_F(Monitor, KeepsPollingWhileTheJsonReaderStallsAndEndsOnSigterm) {
  StartSim();
  const int httpPort = FreePort();
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  fcntl(pipeFds[1], F_SETPIPE_SZ, 4096);
  Child monitor(PYLAXCTL_PATH,
                {"--port", "bus", "monitor", "--start", "3", "--end", "9", "--interval", "0.1", "--json",
                 "--prometheus", "127.0.0.1:" + std::to_string(httpPort)},
                "monitor", pipeFds[1]);
  close(pipeFds[1]);
  ASSERT_TRUE(WaitUntil([&] { return Lines("monitor.err", "found 09") == 1; })) << ReadWholeFile("monitor.err");
  EXPECT_TRUE(WaitUntil([&] { return Scrape(httpPort)["pylax_poll_rounds_total"] >= 150; }, 90));
  EXPECT_EQ(monitor.End(SIGTERM, 20), 0);
  EXPECT_EQ(Lines("monitor.err", " JSON lines were dropped: stdout did not take them"), 1) << ReadWholeFile("monitor.err");
  std::string written;
  char buffer[4096];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) written.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  EXPECT_GT(written.size(), 3000u);  // the pipe's 4096 bytes, but for part of a line
  EXPECT_EQ(written.back(), '\n');
  for (const std::string& line : SplitLines(written)) EXPECT_TRUE(json::accept(line)) << line;
}

// Two monitors with one bus id push each other off the broker in turn; each
// says so once rather than reconnecting silently for ever.
TEST_F(Monitor, SaysOnceWhenAnotherClientKeepsTakingItsClientId) {
  const int port = FreePort();
  Broker broker(port);
  const std::vector<std::string> args{"--port", "/dev/pylax-no-such-port", "monitor", "--bus-id", "same", "--mqtt",
                                      "mqtt://127.0.0.1:" + std::to_string(port), "--mqtt-user", "pylax"};
  Child first(PYLAXCTL_PATH, args, "first", -1, {"PYLAX_MQTT_PASSWORD=s3cret"});
  Child second(PYLAXCTL_PATH, args, "second", -1, {"PYLAX_MQTT_PASSWORD=s3cret"});
  const std::string said = "keeps dropping the connection right after accepting it: another client probably uses "
                           "the same client id (pylax-same); give each monitor its own --bus-id";
  EXPECT_TRUE(WaitUntil([&] { return Lines("first.err", said) + Lines("second.err", said) >= 1; }, 90));
  EXPECT_EQ(first.End(SIGTERM), 0);
  EXPECT_EQ(second.End(SIGTERM), 0);
  EXPECT_LE(Lines("first.err", said), 1);
  EXPECT_LE(Lines("second.err", said), 1);
}

// A meter's text with terminal control characters is escaped on every terminal
// and log line, kept as it came in the page's JSON. (Also: /metrics beyond the
// loopback is said to have no password.)
TEST_F(Monitor, ControlCharactersFromTheBusAreEscapedOnTheTerminal) {
  StartSim();
  const std::string raw = "Orvant \x1b]0;TITLE\x07\x1b[2J\x1b[31mQM4C\xc2\x9b" "1m";
  const std::string escaped = "Orvant \\x1b]0;TITLE\\x07\\x1b[2J\\x1b[31mQM4C\\x9b1m";
  ASSERT_EQ(sim_->Command("idtext 3 " + raw), "ok");
  ASSERT_EQ(sim_->Command("prefill 3 5"), "ok");
  const int httpPort = FreePort();
  const std::string metrics = "0.0.0.0:" + std::to_string(FreePort());
  Child monitor(PYLAXCTL_PATH,
                {"--port", "bus", "monitor", "--start", "3", "--end", "3", "--http", std::to_string(httpPort),
                 "--prometheus", metrics},
                "monitor");
  ASSERT_TRUE(WaitUntil([&] { return Lines("monitor.err", "found 03") > 0; })) << ReadWholeFile("monitor.err");
  const auto meter = httplib::Client("127.0.0.1", httpPort).Get("/api/meters/bus_3");
  ASSERT_TRUE(meter && meter->status == 200);
  EXPECT_EQ(json::parse(meter->body)["identification"], raw);
  EXPECT_EQ(monitor.End(SIGTERM), 0);
  ASSERT_EQ(RunToEnd(PYLAXCTL_PATH, {"--port", "bus", "--slave", "3", "log", "sync", "--archive", "sqlite:a.sqlite"},
                     "sync", 60), 0);
  const struct {
    std::vector<std::string> args;  // empty: the monitor's stderr above
    const char* file;
    std::string line;
  } cases[] = {
      {{}, "monitor.err", "pylaxctl: found 03 - " + escaped + " (bus_3)"},
      {{}, "monitor.err", "pylaxctl: /metrics is served at " + metrics + " beyond the loopback; it has no password: "
                          "keep this port behind a firewall"},
      {{"--port", "bus", "scan", "--start", "3", "--end", "3"}, "tool.out", "03 - " + escaped},
      {{"archive", "list", "--archive", "sqlite:a.sqlite"}, "tool.out", "bus_3  " + escaped + " (QM4C)"},
  };
  for (const auto& c : cases) {
    if (!c.args.empty()) {
      EXPECT_EQ(RunToEnd(PYLAXCTL_PATH, c.args, "tool", 60), 0) << ReadWholeFile("tool.err");
    }
    const std::string said = ReadWholeFile(c.file);
    EXPECT_NE(said.find(c.line), std::string::npos) << said;
    EXPECT_EQ(said.find('\x1b'), std::string::npos) << said;
  }
  EXPECT_EQ(sim_->Command("set 99\x1b[2J 1 1"), "err no meter at address 99\\x1b[2J");
}

// Text from the bus that is not UTF-8 is shown with U+FFFD on MQTT and the
// page; password files written on Windows (CR LF) give the password.
TEST_F(Monitor, TextThatIsNotUtf8AndCrLfPasswordFilesEndNothing) {
  StartSim();
  EXPECT_EQ(sim_->Command("idtext 3 Orvant QM4C \xb5\xff"), "ok");
  const int port = FreePort(), httpPort = FreePort();
  Broker broker(port);
  Subscriber subscriber(port);
  std::ofstream("mqtt.txt") << "s3cret\r\n";
  std::ofstream("http.txt") << "page\r\nnot this\n";
  Child monitor(PYLAXCTL_PATH,
                {"--port", "bus", "monitor", "--start", "3", "--end", "3", "--mqtt", "mqtt://127.0.0.1:" + std::to_string(port),
                 "--mqtt-user", "pylax", "--mqtt-password-file", "mqtt.txt", "--http", std::to_string(httpPort),
                 "--http-password-file", "http.txt"},
                "monitor");
  const std::string shown = "Orvant QM4C \xef\xbf\xbd\xef\xbf\xbd";
  ASSERT_TRUE(WaitUntil([&] { return !subscriber.Last("homeassistant/sensor/bus_3/kw/config").empty(); }))
      << ReadWholeFile("monitor.err");
  EXPECT_EQ(json::parse(subscriber.Last("homeassistant/sensor/bus_3/kw/config"))["device"]["hw_version"], shown);
  httplib::Client page("127.0.0.1", httpPort);
  page.set_basic_auth("pylax", "page");
  const auto meter = page.Get("/api/meters/bus_3");
  ASSERT_TRUE(meter && meter->status == 200);
  EXPECT_EQ(json::parse(meter->body)["identification"], shown);
  EXPECT_EQ(monitor.End(SIGTERM), 0);
}
