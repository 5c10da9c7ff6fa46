// Shared pieces of the DGPS tests: beacon messages from the test transmitter, a
// station list in the host's layout, and reading back what the decoder booked.
#pragma once

#include <chrono>
#include <cmath>
#include <complex>
#include <functional>
#include <map>
#include <thread>
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

#include "decoders/dgps/dgps_internal.h"
#include "tarvik_dgps.h"
#include "support/tx/dgps_tx.h"

namespace dgpstest {

// 2026-12-24 14:07:30 UTC: the hour is under way, so z-counts neither start nor wrap.
constexpr uint32_t kT0 = 1798207650u;

// The z-count a station sends for UTC time t (GPS time runs 18 s ahead of UTC; the
// decoder's default offset of 24 units then leaves an error of 6 units).
inline int ZCountAt(double t) {
    const double gps = std::fmod(t + 18.0, 3600.0);
    return static_cast<int>(gps / 0.6) % 6000;
}

struct Beacon {
    float kHz;
    int baud;
    int station;
};

// A station list in host memory: the 8-byte header and 152-byte records.
class StationList {
public:
    explicit StationList(const std::vector<DGPS_STATION_LIST> &records) {
        bytes_.resize(8 + sizeof(DGPS_STATION_LIST) * records.size() + 16, 0);
        const int32_t n = static_cast<int32_t>(records.size());
        std::memcpy(bytes_.data(), &n, 4);
        if (!records.empty()) std::memcpy(bytes_.data() + 8, records.data(), sizeof(DGPS_STATION_LIST) * records.size());
    }
    void *Data() { return bytes_.data(); }
    DGPS_STATION_LIST &operator[](int i) { return reinterpret_cast<DGPS_STATION_LIST *>(bytes_.data() + 8)[i]; }

private:
    std::vector<unsigned char> bytes_;
};

inline DGPS_STATION_LIST Record(float kHz, uint32_t id, float baud, uint32_t id1 = 9999, uint32_t id2 = 9999) {
    DGPS_STATION_LIST r{};
    r.freq = kHz;
    r.ID = id;
    r.ID1 = id1;
    r.ID2 = id2;
    r.baud = baud;
    std::strcpy(r.city, "Test");
    std::strcpy(r.country, "Nowhere");
    return r;
}

inline std::vector<uint32_t> Timestamps(int station) {
    std::vector<uint32_t> all(20000);
    const int n = get_timestamps_for_station(station, all.data(), static_cast<int>(all.size()));
    all.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return all;
}

inline std::vector<DgpsMessage> TakeMessages() {
    std::vector<DgpsMessage> out(4096);
    const int n = get_dgps_messages(out.data(), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// A type-9 message of one to three satellites, its z-count for time t.
inline std::vector<uint32_t> Type9(int station, double t, int seq, int sats = 3) {
    dgpstx::Header h;
    h.type = 9;
    h.station = station;
    h.zcount = ZCountAt(t);
    h.sequence = seq & 7;
    std::vector<dgpstx::Correction> c;
    for (int i = 0; i < sats; ++i) {
        dgpstx::Correction k;
        k.satellite = 3 + 7 * i + seq % 5;
        k.prc = -1234 + 517 * i + 31 * seq;
        k.rrc = -7 + 5 * i;
        k.iod = 40 + i + seq;
        k.udre = i % 4;
        k.scale = i == 2;
        c.push_back(k);
    }
    return dgpstx::CorrectionsMessage(h, c);
}

// ---- several beacons in one IQ stream ----

struct Sent {
    Beacon beacon;
    double level;  // amplitude
    std::vector<std::vector<uint32_t>> messages;
};

// Three type-9 messages of each beacon, transmitted from t0 on, summed into one IQ
// stream with noise (SNR of the weakest beacon in 200 Hz).
inline std::vector<int16_t> Stream(std::vector<Sent> &beacons, double seconds, double snr, uint64_t seed, double rate,
                                   double centre, double t0 = kT0) {
    const size_t n = static_cast<size_t>(seconds * rate);
    std::vector<std::complex<double>> sum(n);
    double weakest = 1e300;
    for (Sent &s : beacons) {
        const int baud = s.beacon.baud;
        double bit = 40;
        s.messages.clear();
        for (int i = 0; i < 3; ++i) {
            s.messages.push_back(Type9(s.beacon.station, t0 + bit / baud, i, 3));
            bit += 30.0 * s.messages.back().size();
        }
        dgpstx::WordChain chain;
        const auto bits = dgpstx::Transmission(s.messages, chain, 40);
        const auto iq = dgpstx::MskBaseband(bits, baud, s.beacon.kHz * 1000.0 - centre, rate, 0.7 * s.beacon.station);
        for (size_t i = 0; i < std::min(n, iq.size()); ++i) sum[i] += s.level * iq[i];
        weakest = std::min(weakest, s.level * s.level);
    }
    dgpstx::Noise noise(seed);
    dgpstx::AddIqNoise(sum, weakest, snr, 200.0, rate, noise);
    return dgpstx::ToInt16Iq(sum);
}

inline bool WaitFor(const std::function<bool()> &done, double seconds = 120) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Messages per channel, checked exactly against what each beacon sent.
inline void ExpectEachOnItsChannel(const std::vector<Sent> &beacons, const std::vector<DgpsMessage> &got) {
    std::map<std::pair<float, int>, std::vector<const DgpsMessage *>> byChannel;
    for (const DgpsMessage &m : got) byChannel[{m.frequency, m.baud}].push_back(&m);
    for (const Sent &s : beacons) {
        SCOPED_TRACE(testing::Message() << s.beacon.kHz << " kHz " << s.beacon.baud << " baud");
        const auto &list = byChannel[{s.beacon.kHz, s.beacon.baud}];
        ASSERT_EQ(list.size(), s.messages.size());
        for (size_t i = 0; i < list.size(); ++i)
            for (size_t w = 0; w < s.messages[i].size(); ++w) EXPECT_EQ(list[i]->words[w], s.messages[i][w]);
        byChannel.erase({s.beacon.kHz, s.beacon.baud});
    }
    for (const auto &[channel, list] : byChannel)
        ADD_FAILURE() << list.size() << " message(s) on " << channel.first << " kHz " << channel.second << " baud";
}

}  // namespace dgpstest
