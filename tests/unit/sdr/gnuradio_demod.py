#!/usr/bin/env python3
# An independent demodulation of a 16-bit interleaved IQ recording with GNU Radio
# 3.10 blocks (headless): a frequency-translating low-pass to a quarter of the rate,
# then the envelope (am) or the instantaneous frequency in Hz (fm). Writes float32
# samples at rate / 4.
#
#   gnuradio_demod.py IQFILE RATE am|fm OFFSET_HZ HALF_WIDTH_HZ OUT.f32
import math
import sys

from gnuradio import analog, blocks, filter, gr
from gnuradio.filter import firdes


def main():
    path, rate, mode, offset, half, out = sys.argv[1], float(sys.argv[2]), sys.argv[3], float(sys.argv[4]), \
        float(sys.argv[5]), sys.argv[6]
    decim = 4
    tb = gr.top_block()
    src = blocks.file_source(gr.sizeof_short, path, False)
    iq = blocks.interleaved_short_to_complex(False, False)
    taps = firdes.low_pass(1.0, rate, half, half / 5)
    xlate = filter.freq_xlating_fir_filter_ccf(decim, taps, offset, rate)
    if mode == "am":
        det = blocks.complex_to_mag()
    else:
        det = analog.quadrature_demod_cf(rate / decim / (2 * math.pi))
    sink = blocks.file_sink(gr.sizeof_float, out, False)
    tb.connect(src, iq, xlate, det, sink)
    tb.run()


if __name__ == "__main__":
    main()
