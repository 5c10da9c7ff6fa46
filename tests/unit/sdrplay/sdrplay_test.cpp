// The SDRplay layer without the vendor library and with a stand-in for it: the calls
// made and their fixed arguments, the stream's bytes in the DGPS ring, the gain
// reports, and a beacon decoded from the stream.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "../../signal/dgps/dgps_fixture.h"
#include "decoders/dgps/dgps_ring.h"
#include "tarvik_sdrplay.h"

using namespace dgpstest;

namespace {

struct Fake {
    void *h = dlopen(FAKE_MIRSDR_PATH, RTLD_NOW | RTLD_LOCAL);
    std::string Log() { return reinterpret_cast<const char *(*)()>(dlsym(h, "fake_log"))(); }
    void Clear() { reinterpret_cast<void (*)()>(dlsym(h, "fake_clear_log"))(); }
    void Devices(int n) { reinterpret_cast<void (*)(int)>(dlsym(h, "fake_set_devices"))(n); }
    void InitStatus(int s) { reinterpret_cast<void (*)(int)>(dlsym(h, "fake_set_stream_init_status"))(s); }
    void Stream(const std::vector<int16_t> &iq) {
        reinterpret_cast<void (*)(const int16_t *, unsigned)>(dlsym(h, "fake_set_stream"))(
            iq.data(), static_cast<unsigned>(iq.size() / 2));
    }
    ~Fake() {
        if (h) dlclose(h);
    }
};

TEST(SdrPlay, WithoutTheVendorLibraryEverythingFailsCleanly) {
    EXPECT_EQ(SdrPlayLoadLibrary("/nonexistent/libmirsdrapi-rsp.so"), -1);
    // The buffers start non-empty so that the empty serial below proves the call cleared it.
    char serial[SDRPLAY_TEXT_SIZE] = "x", name[SDRPLAY_TEXT_SIZE] = "y";
    EXPECT_EQ(GetSdrPlayDevice(serial, name), 0);
    EXPECT_STREQ(serial, "");
    // A null serial is an error (-1), distinct from the 0 that means no device was found.
    EXPECT_EQ(GetSdrPlayDevice(nullptr, name), -1);
    EXPECT_EQ(SdrPlayReceive(), -1);
    EXPECT_EQ(SdrPlayReInit(1, 0, 30), -1);
    EXPECT_EQ(SdrPlaySetAgc(1, -30, 0), -1);
    EXPECT_EQ(start_sdrplay_receive(0, 0, 0, 0, 0, 0), -1);
    // A library that lacks an entry point is refused as a whole.
    EXPECT_EQ(SdrPlayLoadLibrary("libc.so.6"), -1);
}

TEST(SdrPlay, CallsAndTheirFixedArguments) {
    Fake fake;
    ASSERT_NE(fake.h, nullptr);
    ASSERT_EQ(SdrPlayLoadLibrary(FAKE_MIRSDR_PATH), 0);
    fake.Clear();
    fake.Devices(0);
    char serial[SDRPLAY_TEXT_SIZE], name[SDRPLAY_TEXT_SIZE];
    EXPECT_EQ(GetSdrPlayDevice(serial, name), 0);
    fake.Devices(1);
    EXPECT_EQ(GetSdrPlayDevice(serial, nullptr), 1);
    EXPECT_STREQ(serial, "FAKE0001");
    EXPECT_EQ(GetSdrPlayDevice(serial, name), 1);
    EXPECT_STREQ(name, "RSP1A");
    // Drops what the device queries logged, so the exact comparison below starts with
    // SdrPlayReceive's own first call.
    fake.Clear();
    fake.Stream({});
    EXPECT_EQ(SdrPlayReceive(), 0);
    EXPECT_EQ(fake.Log(),
              "SetDeviceIdx 0;SetPpm 0;DecimateControl 1 32 0;StreamInit 0 2 0.305 200 0 0 1;"
              "AgcControl 1 -30 0 0 0 0 0;SetGrParams 0 0;Reinit 0 0 0 0 0 0 0 0 1;");
    fake.Clear();
    // The wrapper's arguments change places on the way: 35 arrives first, 2 seventh and 1 eighth.
    // The ninth value is 1 here and in the start above, so it does not come from the caller.
    EXPECT_EQ(SdrPlayReInit(1, 2, 35), 0);
    EXPECT_EQ(SdrPlaySetAgc(0, -20, 3), 0);
    EXPECT_EQ(fake.Log(), "Reinit 35 0 0 0 0 0 2 1 1;AgcControl 0 -20 0 0 0 0 3;");
    EXPECT_EQ(stop_dgps_sdrplay_listening(), 0);
    // A search, not an equality, because the log still holds the Reinit and AgcControl entries
    // from above. The stream must end directly before the device is released.
    EXPECT_NE(fake.Log().find("StreamUninit;ReleaseDeviceIdx;"), std::string::npos);
    // A failing start reports the vendor's status.
    fake.InitStatus(7);
    EXPECT_EQ(SdrPlayReceive(), 7);
    // The status is kept in the library, not in this object, so it is put back for tests that run
    // later in the process.
    fake.InitStatus(0);
}

TEST(SdrPlay, StreamBytesAndGains) {
    ASSERT_EQ(start_dgps_sdrplay_listening(0), 0);
    int16_t xi[3] = {1, -2, 0x1234}, xq[3] = {-1, 3, -0x1234};
    // Three samples of two 16-bit values each make 3 * 2 * 2 = 12 bytes.
    streamCallback(xi, xq, 0, 0, 0, 0, 3, 0, 0, nullptr);
    EXPECT_EQ(dgps::StreamRingBytes(), 12u);
    // A sample count of 0 adds nothing, whatever the third argument says.
    streamCallback(xi, xq, 3, 0, 0, 0, 0, 0, 0, nullptr);
    EXPECT_EQ(dgps::StreamRingBytes(), 12u);
    streamCallback(xi, xq, 3, 0, 0, 0, 3, 0, 1, nullptr);  // receiver removed: nothing taken
    EXPECT_EQ(dgps::StreamRingBytes(), 12u);
    EXPECT_EQ(stop_dgps_sdrplay_listening(), 0);
    gainCallback(44, 3, nullptr);
    EXPECT_EQ(SdrPlay_get_gRdB(), 44u);
    EXPECT_EQ(SdrPlay_get_lnaGRdB(), 3u);
}

// The ring's bytes: I low, I high, Q low, Q high, across the wrap.
TEST(SdrPlay, RingKeepsSampleBytesInOrderAcrossTheWrap) {
    dgps::ByteRing ring;
    ASSERT_TRUE(ring.Allocate());
    // The odd chunk size moves the ring position by an odd number of bytes each round, so the wrap
    // need not fall between whole samples.
    std::vector<uint8_t> chunk(999999), out(999999);
    for (int round = 0; round < 12; ++round) {
        // Adding the round number makes each round's bytes differ from the last, so stale data
        // left in the ring or in out would show.
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 7 + round);
        ASSERT_TRUE(ring.Append(chunk.data(), chunk.size()));
        ASSERT_EQ(ring.Available(), chunk.size());
        ring.Take(out.data(), out.size());
        ASSERT_EQ(out, chunk) << round;
    }
    // The ring is empty by now, yet a block of kRingBytes is still refused: it can never be filled
    // to its full size.
    std::vector<uint8_t> huge(dgps::kRingBytes);
    EXPECT_FALSE(ring.Append(huge.data(), huge.size()));  // never overwrites what is unread
}

TEST(SdrPlay, BeaconThroughTheFakeReceiver) {
    Fake fake;
    ASSERT_EQ(SdrPlayLoadLibrary(FAKE_MIRSDR_PATH), 0);
    dgps::ResetFamilyForTests();
    set_decodeAllMsgTypes(0);
    set_max_zcount_error(3001);  // the stream's blocks carry the time they arrive
    std::vector<Sent> beacons = {{{304.5f, 100, 42}, 2000, {}}, {{307.0f, 200, 43}, 2000, {}}};
    // The last two arguments must match those given to setDemodObjects below, or the beacons would
    // not lie where the demodulator looks.
    auto iq = Stream(beacons, 8.0, 20, 9, 62500, 305000);
    // Appends 62500 pairs of zeros, two values to a pair.
    iq.resize(iq.size() + 2 * 62500, 0);  // the last round fills
    fake.Stream(iq);
    ASSERT_EQ(setDemodObjects(1, 305000, 62500), 0);
    ASSERT_EQ(start_dgps_sdrplay_listening(0), 0);
    // Receiving starts last, once the demodulator and the listener are set up to take the samples.
    ASSERT_EQ(start_sdrplay_receive(0, 0, 0, 0, 0, 0), 0);
    std::vector<DgpsMessage> got;
    WaitFor([&] {
        // Each poll may bring a few messages, so they are gathered across polls until six are
        // there.
        for (const auto &m : TakeMessages()) got.push_back(m);
        return got.size() >= 6;
    });
    stop_dgps_sdrplay_listening();
    stop_demod_tasks();
    ExpectEachOnItsChannel(beacons, got);
    EXPECT_EQ(SdrPlay_get_gRdB(), 40u);
    // Puts the limit back to 11, since the setting outlives this test.
    set_max_zcount_error(11);
}

}  // namespace
