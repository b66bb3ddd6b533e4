// The ASIO driver object on the simulated device: what it answers before init, its COM identity, the
// refusals of init, rates, clock sources and channels, a device that goes while the object is open, and
// the module's hold on the timer resolution.
#include "tests/asiodriver/asio_fixture.h"
#include "tests/platform_com/aggregating_outer.h"

#include "devicelink/driver_link.h"

#include <cstring>
#include <functional>

namespace asiotest {
namespace {

// Each test talks to the driver object through its IASIO interface from the fixture's host
// process, then checks the answer against what the simulation can count: handles, mapped views,
// control requests and timer periods. A test picks its own device state, since plugging is left
// out of the setup: some plug first, some run with no device, one pulls the plug midway. The
// driver has to be created, then initialised, before device calls succeed. Objects made with
// create() are tracked by the fixture, so a test releases one itself just where the moment of
// release matters.
class DriverObjectTest : public AsioTest {};

// A request-level ASIO client in a process of its own that holds the device's ASIO side: its status
// view, sample memory, a capture buffer and the first channels open.
class OtherAsioClient {
public:
    // Takes the device in the order the calls depend on: link open, device selected, status block
    // attached, memory mapped, channel pointed into that memory, stream started. The scope makes
    // the new process current for these calls, so the handles and views count against it and not
    // against the host, and it ends with the constructor so that the test goes on as the host.
    OtherAsioClient() : process_(sim::process::create("other host")) {
        sim::process::ScopedCurrent in(process_);
        link_.reset();
        EXPECT_EQ(link_.open(), 1);
        link_.select(0);
        link_.attachStatusBlock(1, &key_, &view_);
        // The driver writes the block's address into the client's own memory: a variable on its stack.
        void* memory = nullptr;
        EXPECT_TRUE(link_.mapSampleMemory(&memory, 32768, &key_));
        // Kept in the member because the stack variable ends with the constructor, while the
        // channel address below and the teardown still need the block.
        memory_ = memory;
        EXPECT_TRUE(link_.setChannelAddress(1, 0, 0, memory_, &key_));
        link_.setStreamState(1, 1, 1);
        // Confirms the setup itself: a refusal seen later would prove nothing if this client did
        // not count as using the device.
        EXPECT_EQ(link_.queryInUse(), 1u);
    }
    // Undoes the constructor in reverse: the stream stops before its channel address is cleared,
    // and the channel lets go of the memory before the block is given back with size 0. The status
    // block goes next and the link last, since the earlier requests travel over it.
    ~OtherAsioClient() {
        {
            sim::process::ScopedCurrent in(process_);
            link_.setStreamState(1, 1, 0);
            link_.setChannelAddress(1, 0, 0, nullptr, &key_);
            // Again a stack variable, because the call takes the address of a pointer; the member
            // supplies the block that was mapped.
            void* memory = memory_;
            link_.mapSampleMemory(&memory, 0, &key_);
            link_.attachStatusBlock(0, &key_, &view_);
            link_.closeAll();
        }
        // Stands outside the inner block so that the thread has already left this process when it
        // is ended, the same order the fixture keeps for the host.
        sim::process::exitProcess(process_);
    }

private:
    PEPROCESS process_;
    CDriverLink link_{};
    // One key serves the whole session: the attach, mapping and channel calls receive its address,
    // and the destructor passes the same variable again, so it has to live as long as the object.
    ULONGLONG key_ = 0;
    void* view_ = nullptr;
    void* memory_ = nullptr;
};

TEST_F(DriverObjectTest, BeforeInitOnlyWhatNeedsNoDeviceIsAnswered) {
    // With a device plugged in, the ASE_NotPresent answers below come from the missing init and
    // not from missing hardware.
    plug();
    IASIO* driver = create();
    ASSERT_NE(driver, nullptr);
    char name[kAsioDriverNameBytes];
    driver->getDriverName(name);
    EXPECT_STREQ(name, kDriverName);
    EXPECT_EQ(driver->getDriverVersion(), 2);
    // Before a failure the message is the bare driver name; a failed init replaces it with the
    // name plus the open-failure text (kOpenFails).
    EXPECT_EQ(errorMessage(driver), kDriverName);

    LONG a = 0, b = 0, c = 0, d = 0;
    ASIOSampleRate rate = 0;
    ASIOChannelInfo info{};
    ASIOBufferInfo buffers[1] = {};
    ASIOCallbacks callbacks{};
    ASIOClockSource clock{};
    LONG clocks = 1;
    // Position and stamp start at 1 so that the zeros checked after the table show that the driver
    // wrote them.
    ASIOSamples position{1, 1};
    ASIOTimeStamp stamp{1, 1};
    // The rows hold calls, not results: each lambda runs in the loop below, in table order, and
    // writes into the variables above by reference. That is why clock, position and stamp are
    // checked after the loop. Note the uneven pairs: stop answers ASE_OK where start does not, and
    // clock source 0 is accepted where 1 is not.
    const struct {
        const char* call;
        std::function<ASIOError()> run;
        ASIOError answer;
    } table[] = {
        {"getChannels", [&] { return driver->getChannels(&a, &b); }, ASE_NotPresent},
        {"getLatencies", [&] { return driver->getLatencies(&a, &b); }, ASE_NotPresent},
        {"getBufferSize", [&] { return driver->getBufferSize(&a, &b, &c, &d); }, ASE_NotPresent},
        {"canSampleRate", [&] { return driver->canSampleRate(44100.0); }, ASE_NotPresent},
        {"getSampleRate", [&] { return driver->getSampleRate(&rate); }, ASE_NotPresent},
        {"setSampleRate", [&] { return driver->setSampleRate(48000.0); }, ASE_NotPresent},
        {"getChannelInfo", [&] { return driver->getChannelInfo(&info); }, ASE_NotPresent},
        {"createBuffers", [&] { return driver->createBuffers(buffers, 1, 256, &callbacks); }, ASE_NotPresent},
        {"disposeBuffers", [&] { return driver->disposeBuffers(); }, ASE_NotPresent},
        {"start", [&] { return driver->start(); }, ASE_NotPresent},
        {"stop", [&] { return driver->stop(); }, ASE_OK},
        {"outputReady", [&] { return driver->outputReady(); }, ASE_OK},
        {"getClockSources", [&] { return driver->getClockSources(&clock, &clocks); }, ASE_OK},
        {"setClockSource 0", [&] { return driver->setClockSource(0); }, ASE_OK},
        {"setClockSource 1", [&] { return driver->setClockSource(1); }, ASE_NotPresent},
        {"future kAsioEnableTimeCodeRead", [&] { return driver->future(kAsioEnableTimeCodeRead, nullptr); },
         ASE_SUCCESS},
        {"future kAsioDisableTimeCodeRead", [&] { return driver->future(kAsioDisableTimeCodeRead, nullptr); },
         ASE_SUCCESS},
        {"future kAsioCanTimeInfo", [&] { return driver->future(kAsioCanTimeInfo, nullptr); }, ASE_SUCCESS},
        {"future kAsioCanTimeCode", [&] { return driver->future(kAsioCanTimeCode, nullptr); }, ASE_SUCCESS},
        {"future kAsioSetInputMonitor", [&] { return driver->future(kAsioSetInputMonitor, nullptr); },
         ASE_NotPresent},
        {"getSamplePosition", [&] { return driver->getSamplePosition(&position, &stamp); }, ASE_OK},
    };
    for (const auto& row : table)
        EXPECT_EQ(row.run(), row.answer) << row.call;
    EXPECT_EQ(clocks, 1);
    EXPECT_STREQ(clock.name, "ORVANTIS VESKA-2 USB Clock");
    EXPECT_EQ(position.hi, 0u);
    EXPECT_EQ(position.lo, 0u);
    EXPECT_EQ(stamp.lo, 0u);
    EXPECT_EQ(sim::process::handleCount(host_), 0u) << "nothing of the device was opened";
}

using Outer = comtest::AggregatingOuter;

TEST_F(DriverObjectTest, TheClassIdAnswersTheAsioInterface) {
    IASIO* driver = create();
    ASSERT_NE(driver, nullptr);
    std::vector<std::string> said;
    // Setup emptied the debug output after starting the component library, so the lines collected
    // here come from creating the object.
    for (const auto& line : sim::program::takeDebugOutput())
        said.push_back(line.text);
    EXPECT_EQ(said, (std::vector<std::string>{"AsioDirectSound 32 Bit\n", "AsioDirectSound 64 Bit\n"}));

    const IID other = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    void* out = nullptr;
    // The class id doubles as the interface id, as is usual for ASIO drivers. A successful query
    // adds a reference, hence the Release after each one.
    ASSERT_EQ(driver->QueryInterface(CLSID_AsioDirectSound, &out), S_OK);
    EXPECT_EQ(out, driver);
    static_cast<IASIO*>(out)->Release();
    ASSERT_EQ(driver->QueryInterface(IID_IUnknown, &out), S_OK);
    auto* unknown = static_cast<IUnknown*>(out);
    EXPECT_NE(out, static_cast<void*>(driver)) << "the object's own unknown";
    ASSERT_EQ(unknown->QueryInterface(CLSID_AsioDirectSound, &out), S_OK);
    EXPECT_EQ(out, driver);
    static_cast<IASIO*>(out)->Release();
    unknown->Release();
    // Set to a non-null pointer first, so that the null afterwards shows the failed query cleared
    // it.
    out = driver;
    EXPECT_EQ(driver->QueryInterface(other, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(driver->QueryInterface(CLSID_AsioDirectSound, nullptr), E_POINTER);
    EXPECT_EQ(driver->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    // Aggregation: the outer object owns the driver's own unknown (inner), while the IASIO part
    // passes its counting and queries on to the outer. The outer's count goes 1, then 2 with the
    // part, 3 when the part is asked for IUnknown and hands back the outer, and back to 2 and 1
    // through the two releases of the part.
    Outer outer;
    ASSERT_EQ(CoCreateInstance(CLSID_AsioDirectSound, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&outer.inner)),
              S_OK);
    IASIO* part = nullptr;
    ASSERT_EQ(outer.QueryInterface(CLSID_AsioDirectSound, reinterpret_cast<void**>(&part)), S_OK);
    EXPECT_EQ(outer.refs, 2u) << "the part counts on its owner";
    ASSERT_EQ(part->QueryInterface(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(out, static_cast<IUnknown*>(&outer));
    EXPECT_EQ(part->Release(), 2u);
    EXPECT_EQ(part->Release(), 1u);
    // The inner unknown keeps a count of its own, apart from the outer's, so this single release
    // brings it to 0 and ends the aggregated object.
    EXPECT_EQ(outer.inner->Release(), 0u);
    IASIO* refused = nullptr;
    // COM lets an aggregating caller ask for IUnknown alone at creation, because the outer needs
    // the inner's own unknown; asking for the ASIO interface directly is refused.
    EXPECT_EQ(CoCreateInstance(CLSID_AsioDirectSound, &outer, CLSCTX_INPROC_SERVER, CLSID_AsioDirectSound,
                               reinterpret_cast<void**>(&refused)),
              CLASS_E_NOAGGREGATION);
}

TEST_F(DriverObjectTest, InitFailsWithoutADevice) {
    IASIO* driver = create();
    EXPECT_EQ(driver->init(nullptr), ASIOFalse);
    EXPECT_EQ(errorMessage(driver), kOpenFails);
    // A second failure checks that the text is set afresh: appending would give the failure text
    // twice.
    EXPECT_EQ(driver->init(nullptr), ASIOFalse);
    EXPECT_EQ(errorMessage(driver), kOpenFails) << "the same text after a repeated failure";
    LONG inputs = 0, outputs = 0;
    EXPECT_EQ(driver->getChannels(&inputs, &outputs), ASE_NotPresent);
}

TEST_F(DriverObjectTest, InitIsRefusedWhileAnotherClientStreamsAsio) {
    plug();
    // Held by pointer so that the client can be ended midway, before the last init.
    auto other = std::make_unique<OtherAsioClient>();
    IASIO* driver = create();
    EXPECT_EQ(driver->init(nullptr), ASIOFalse);
    EXPECT_EQ(errorMessage(driver), kOpenFails);
    // Handles are counted per process, so the other client's open link does not show here.
    EXPECT_EQ(sim::process::handleCount(host_), 0u) << "the refusal closed what it opened";
    EXPECT_TRUE(sim::process::views(host_).empty());
    other.reset();
    // The same object is tried again, so a refused init leaves it usable.
    EXPECT_EQ(driver->init(nullptr), ASIOTrue) << "once the other client is done";
}

TEST_F(DriverObjectTest, ASecondObjectOfTheProcessIsRefusedWhileTheFirstIsOpen) {
    plug();
    IASIO* first = create();
    ASSERT_EQ(first->init(nullptr), ASIOTrue);
    // Baseline with one session open; an equal count later means that neither the refused object
    // nor the repeated init opened anything more.
    const std::size_t handles = sim::process::handleCount(host_);
    IASIO* second = create();
    EXPECT_EQ(second->init(nullptr), ASIOFalse);
    EXPECT_EQ(errorMessage(second), kOpenFails);
    EXPECT_EQ(sim::process::handleCount(host_), handles) << "refused before anything was opened";
    EXPECT_EQ(release(second), 0u);

    ASIOSampleRate rate = 0;
    EXPECT_EQ(first->getSampleRate(&rate), ASE_OK) << "the first keeps its session";
    EXPECT_EQ(rate, 44100.0);
    EXPECT_EQ(first->init(nullptr), ASIOTrue) << "init again on an open object keeps its session";
    EXPECT_EQ(sim::process::handleCount(host_), handles);
    EXPECT_EQ(release(first), 0u);
    EXPECT_EQ(sim::process::handleCount(host_), 0u);

    IASIO* third = create();
    EXPECT_EQ(third->init(nullptr), ASIOTrue) << "free again once the first is gone";
}

TEST_F(DriverObjectTest, RatesAreTheDevicesThree) {
    plug();
    IASIO* driver = create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    // The half hertz in 44100.5 shows that a rate has to match exactly and is not rounded to a
    // neighbour.
    const struct {
        ASIOSampleRate rate;
        ASIOError answer;
    } table[] = {{44100.0, ASE_OK},      {48000.0, ASE_OK},  {96000.0, ASE_OK},      {44100.5, ASE_NoClock},
                 {22050.0, ASE_NoClock}, {0.0, ASE_NoClock}, {-48000.0, ASE_NoClock}};
    for (const auto& row : table)
        EXPECT_EQ(driver->canSampleRate(row.rate), row.answer) << row.rate;
    EXPECT_EQ(driver->setSampleRate(44100.5), ASE_NoClock);

    // Taken after the refused rate, so the log length isolates the next two calls: 44100 is
    // already in force and adds no request, 48000 adds at least one.
    const std::size_t requests = device().controlLog().size();
    EXPECT_EQ(driver->setSampleRate(44100.0), ASE_OK);
    EXPECT_EQ(device().controlLog().size(), requests) << "the rate in force is not sent again";
    EXPECT_EQ(driver->setSampleRate(48000.0), ASE_OK);
    EXPECT_GT(device().controlLog().size(), requests);
    EXPECT_EQ(device().rate(0x03), 48000u);
    ASIOSampleRate rate = 0;
    EXPECT_EQ(driver->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 48000.0) << "from the status block";
    EXPECT_EQ(driver->getSampleRate(nullptr), ASE_InvalidParameter);
}

TEST_F(DriverObjectTest, ClockSourcesFillOnlyWhatTheHostHasRoomFor) {
    IASIO* driver = create();
    ASIOClockSource clocks[2];
    std::memset(clocks, 0x5A, sizeof clocks);
    // The count goes in as the room the host has and comes out as the number of sources: 0 in
    // gives 1 out with the array untouched. The 0x5A fill makes an unwritten LONG read 0x5A5A5A5A.
    LONG count = 0;
    EXPECT_EQ(driver->getClockSources(clocks, &count), ASE_OK);
    EXPECT_EQ(count, 1) << "the host learns how many there are";
    EXPECT_EQ(clocks[0].index, 0x5A5A5A5A) << "no room: nothing written";
    count = 1;
    EXPECT_EQ(driver->getClockSources(clocks, &count), ASE_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(clocks[0].index, 0);
    EXPECT_EQ(clocks[0].associatedChannel, -1);
    EXPECT_EQ(clocks[0].associatedGroup, -1);
    EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
    EXPECT_STREQ(clocks[0].name, "ORVANTIS VESKA-2 USB Clock");
    EXPECT_EQ(clocks[1].index, 0x5A5A5A5A) << "one source only";
    EXPECT_EQ(driver->getClockSources(clocks, nullptr), ASE_InvalidParameter);
    count = 1;
    EXPECT_EQ(driver->getClockSources(nullptr, &count), ASE_InvalidParameter);
}

TEST_F(DriverObjectTest, TwoChannelsEachWayAtEveryDeviceCount) {
    for (unsigned devices = 1; devices <= 4; ++devices) {
        plug(devices);
        IASIO* driver = create();
        ASSERT_EQ(driver->init(nullptr), ASIOTrue) << devices;
        LONG inputs = 0, outputs = 0;
        EXPECT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
        EXPECT_EQ(inputs, 2) << devices << " devices: the first device's channels only";
        EXPECT_EQ(outputs, 2) << devices;
        const struct {
            ASIOBool input;
            LONG channel;
            ASIOError answer;
            const char* name;
        } table[] = {
            {ASIOTrue, 0, ASE_OK, "In ORVANTIS VESKA-2 USB 1/2:L"},
            {ASIOTrue, 1, ASE_OK, "In ORVANTIS VESKA-2 USB 1/2:R"},
            {ASIOFalse, 0, ASE_OK, "Out ORVANTIS VESKA-2 USB 1/2:L"},
            {ASIOFalse, 1, ASE_OK, "Out ORVANTIS VESKA-2 USB 1/2:R"},
            {ASIOTrue, 2, ASE_InvalidParameter, nullptr},
            {ASIOFalse, 3, ASE_InvalidParameter, nullptr},
        };
        for (const auto& row : table) {
            ASIOChannelInfo info;
            // The fill comes before the two input fields are set; type, group and active flag then
            // differ from it only if the driver wrote them, which is how the refused rows are
            // checked too.
            std::memset(&info, 0x5A, sizeof info);
            info.channel = row.channel;
            info.isInput = row.input;
            EXPECT_EQ(driver->getChannelInfo(&info), row.answer) << devices << " " << row.channel;
            EXPECT_EQ(info.type, ASIOSTInt32LSB) << "written also when refused";
            EXPECT_EQ(info.channelGroup, 0);
            EXPECT_EQ(info.isActive, ASIOTrue);
            if (row.name != nullptr) {
                EXPECT_STREQ(info.name, row.name);
            }
        }
        ASIOChannelInfo untouched;
        std::memset(&untouched, 0x5A, sizeof untouched);
        untouched.channel = -1;
        ASIOChannelInfo before = untouched;
        EXPECT_EQ(driver->getChannelInfo(&untouched), ASE_InvalidParameter);
        // Compares the whole record, so a write to any field would show, unlike channels 2 and 3
        // above, where a refusal still fills some fields.
        EXPECT_EQ(std::memcmp(&untouched, &before, sizeof before), 0) << "a negative channel writes nothing";
        // Released within the round because a process can have one open driver object at a time;
        // otherwise the next round's init would be refused.
        EXPECT_EQ(release(driver), 0u);
    }
}

TEST_F(DriverObjectTest, BuffersSizesAndLatenciesAreTheDevicesPeriod) {
    plug();
    IASIO* driver = create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    // Granularity starts at -1 so that the 0 has to come from the driver. With minimum, maximum
    // and preferred all 256, the host is left no choice of size.
    LONG minimum = 0, maximum = 0, preferred = 0, granularity = -1;
    EXPECT_EQ(driver->getBufferSize(&minimum, &maximum, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(minimum, 256);
    EXPECT_EQ(maximum, 256);
    EXPECT_EQ(preferred, 256);
    EXPECT_EQ(granularity, 0);
    LONG input = 0, output = 0;
    EXPECT_EQ(driver->getLatencies(&input, &output), ASE_OK);
    // Each direction reports one buffer: 256 frames, about 5.8 ms at 44100 Hz.
    EXPECT_EQ(input, 256);
    EXPECT_EQ(output, 256);
}

TEST_F(DriverObjectTest, ADeviceThatGoesIsReportedAsAMalfunction) {
    plug();
    IASIO* driver = create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    // The status view is the one view in the host, so the empty list after the unplug means that
    // this view is gone.
    ASSERT_EQ(sim::process::views(host_).size(), 1u);
    pullPlug();
    EXPECT_TRUE(sim::process::views(host_).empty()) << "usbdriver withdrew the status view";
    ASIOSampleRate rate = 0;
    // The rate is normally read from the status block, which is no longer mapped here, so the
    // driver has to notice the loss before it reads. The repeat after the failed set shows that
    // the state is lasting.
    EXPECT_EQ(driver->getSampleRate(&rate), ASE_HWMalfunction);
    EXPECT_EQ(driver->setSampleRate(48000.0), ASE_HWMalfunction);
    EXPECT_EQ(driver->getSampleRate(&rate), ASE_HWMalfunction);
    LONG inputs = 0, outputs = 0;
    // The object still counts as initialised: without init the same call answers ASE_NotPresent.
    EXPECT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK) << "what needs no device still answers";
    EXPECT_EQ(driver->outputReady(), ASE_OK);
    EXPECT_EQ(release(driver), 0u);
    EXPECT_EQ(sim::process::handleCount(host_), 0u) << "the dead device's handle is closed";
}

TEST_F(DriverObjectTest, TheModuleHoldsTheTimerResolutionFromLoadToUnload) {
    const std::string image = sim::com::imagePath(asiohost::kDriverImage);
    // Loaded directly, without COM, to separate the module's own effect from that of a driver
    // object. This hold and the one COM takes in create() are independent, so the module stays
    // until both are gone.
    HMODULE module = LoadLibraryA(image.c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(sim::program::live(host_).timerPeriods, 1) << "raised at load, without a driver object";
    ASSERT_NE(create(), nullptr);
    EXPECT_EQ(sim::program::live(host_).timerPeriods, 1) << "once per load";
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(sim::program::live(host_).timerPeriods, 1) << "the library still holds the server";
    // The object goes first, since COM unloads a server only when nothing of it is in use; the
    // release also takes it off the fixture's list, so TearDown does not release it twice.
    release(drivers_.front());
    CoFreeUnusedLibraries();
    EXPECT_EQ(sim::program::live(host_).timerPeriods, 0) << "restored at unload";
}

} // namespace
} // namespace asiotest
