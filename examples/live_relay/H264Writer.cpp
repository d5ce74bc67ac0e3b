#include "H264Writer.h"

namespace LiveRelay {

namespace {

// NAL unit types and nal_ref_idc values used here.
constexpr uint8_t kNalSliceP = 1 | (2 << 5);
constexpr uint8_t kNalSliceIdr = 5 | (3 << 5);
constexpr uint8_t kNalSps = 7 | (3 << 5);
constexpr uint8_t kNalPps = 8 | (3 << 5);
constexpr uint8_t kNalAud = 9;
constexpr uint8_t kNalFiller = 12;

constexpr int kLog2MaxFrameNum = 4;
constexpr uint32_t kMbTypeIPcmInI = 25;
constexpr uint32_t kMbTypeIPcmInP = 5 + 25; // intra types follow the five P types
constexpr uint32_t kSliceTypeP = 5;         // 5 and 7: every slice of the picture has that type
constexpr uint32_t kSliceTypeI = 7;

} // namespace

H264Writer::H264Writer(int mbWidth, int mbHeight, int fps) : m_mbWidth(mbWidth), m_mbHeight(mbHeight), m_fps(fps) {}

std::vector<uint8_t> H264Writer::accessUnit(const TestPicture& source, const Picture& picture, bool key) {
    std::vector<uint8_t> out;
    BitWriter aud;
    aud.bits(key ? 0 : 1, 3); // primary_pic_type: I only, or I and P
    aud.trailing();
    appendNal(out, kNalAud, aud.data());
    if (key) {
        m_frameNum = 0;
        appendNal(out, kNalSps, sps());
        appendNal(out, kNalPps, pps());
    }
    appendNal(out, key ? kNalSliceIdr : kNalSliceP, slice(source, picture, key));
    if (key)
        ++m_idrId;
    m_frameNum = (m_frameNum + 1) % (1u << kLog2MaxFrameNum);
    return out;
}

void H264Writer::appendFiller(std::vector<uint8_t>& au, size_t bytes) {
    if (bytes < kMinFiller)
        return;
    // Start code and header, 0xFF bytes, the trailing 0x80.
    std::vector<uint8_t> ff(bytes - kMinFiller, 0xFF);
    ff.push_back(0x80);
    appendNal(au, kNalFiller, ff);
}

std::vector<uint8_t> H264Writer::sps() const {
    BitWriter w;
    w.bits(66, 8);        // profile_idc: Baseline
    w.bits(0xC0, 8);      // constraint_set0 and 1, reserved zero bits
    w.bits(40, 8);        // level_idc 4.0: room for the bitrates offered
    w.ue(0);              // seq_parameter_set_id
    w.ue(kLog2MaxFrameNum - 4);
    w.ue(2);              // pic_order_cnt_type 2: output order is decoding order
    w.ue(1);              // max_num_ref_frames
    w.bit(false);         // gaps_in_frame_num_value_allowed_flag
    w.ue(static_cast<uint32_t>(m_mbWidth - 1));
    w.ue(static_cast<uint32_t>(m_mbHeight - 1));
    w.bit(true);          // frame_mbs_only_flag
    w.bit(true);          // direct_8x8_inference_flag
    w.bit(false);         // frame_cropping_flag
    w.bit(true);          // vui_parameters_present_flag
    w.bit(false);         // aspect_ratio_info_present_flag
    w.bit(false);         // overscan_info_present_flag
    w.bit(false);         // video_signal_type_present_flag
    w.bit(false);         // chroma_loc_info_present_flag
    w.bit(true);          // timing_info_present_flag
    w.bits(1, 32);        // num_units_in_tick
    w.bits(static_cast<uint32_t>(2 * m_fps), 32); // time_scale: two ticks per frame
    w.bit(true);          // fixed_frame_rate_flag
    w.bit(false);         // nal_hrd_parameters_present_flag
    w.bit(false);         // vcl_hrd_parameters_present_flag
    w.bit(false);         // pic_struct_present_flag
    w.bit(true);          // bitstream_restriction_flag
    w.bit(true);          // motion_vectors_over_pic_boundaries_flag
    w.ue(0);              // max_bytes_per_pic_denom
    w.ue(0);              // max_bits_per_mb_denom
    w.ue(16);             // log2_max_mv_length_horizontal
    w.ue(16);             // log2_max_mv_length_vertical
    w.ue(0);              // max_num_reorder_frames: no delay before output
    w.ue(1);              // max_dec_frame_buffering
    w.trailing();
    return w.data();
}

std::vector<uint8_t> H264Writer::pps() const {
    BitWriter w;
    w.ue(0);      // pic_parameter_set_id
    w.ue(0);      // seq_parameter_set_id
    w.bit(false); // entropy_coding_mode_flag: CAVLC
    w.bit(false); // bottom_field_pic_order_in_frame_present_flag
    w.ue(0);      // num_slice_groups_minus1
    w.ue(0);      // num_ref_idx_l0_default_active_minus1
    w.ue(0);      // num_ref_idx_l1_default_active_minus1
    w.bit(false); // weighted_pred_flag
    w.bits(0, 2); // weighted_bipred_idc
    w.se(0);      // pic_init_qp_minus26
    w.se(0);      // pic_init_qs_minus26
    w.se(0);      // chroma_qp_index_offset
    w.bit(true);  // deblocking_filter_control_present_flag
    w.bit(false); // constrained_intra_pred_flag
    w.bit(false); // redundant_pic_cnt_present_flag
    w.trailing();
    return w.data();
}

std::vector<uint8_t> H264Writer::slice(const TestPicture& source, const Picture& picture, bool key) {
    BitWriter w;
    w.ue(0); // first_mb_in_slice
    w.ue(key ? kSliceTypeI : kSliceTypeP);
    w.ue(0); // pic_parameter_set_id
    w.bits(m_frameNum, kLog2MaxFrameNum);
    if (key) {
        w.ue(m_idrId % 65536); // idr_pic_id: differs between neighbouring IDRs
        w.bit(false);          // no_output_of_prior_pics_flag
        w.bit(false);          // long_term_reference_flag
    } else {
        w.bit(false); // num_ref_idx_active_override_flag
        w.bit(false); // ref_pic_list_modification_flag_l0
        w.bit(false); // adaptive_ref_pic_marking_mode_flag
    }
    w.se(0); // slice_qp_delta
    w.ue(1); // disable_deblocking_filter_idc: off, the samples are exact

    uint32_t skipped = 0;
    for (int mby = 0; mby < m_mbHeight; ++mby) {
        for (int mbx = 0; mbx < m_mbWidth; ++mbx) {
            if (!key && !source.changed(mbx, mby)) {
                ++skipped;
                continue;
            }
            if (!key) {
                w.ue(skipped); // mb_skip_run before every coded macroblock
                skipped = 0;
            }
            w.ue(key ? kMbTypeIPcmInI : kMbTypeIPcmInP);
            pcmMacroblock(w, picture, mbx, mby);
        }
    }
    if (skipped > 0)
        w.ue(skipped);
    w.trailing();
    return w.data();
}

void H264Writer::pcmMacroblock(BitWriter& w, const Picture& picture, int mbx, int mby) const {
    w.alignZero(); // pcm_alignment_zero_bit
    const int width = picture.width();
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            w.byte(picture.y[static_cast<size_t>(mby * 16 + y) * width + mbx * 16 + x]);
    for (const std::vector<uint8_t>* plane : {&picture.cb, &picture.cr})
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                w.byte((*plane)[static_cast<size_t>(mby * 8 + y) * (width / 2) + mbx * 8 + x]);
}

} // namespace LiveRelay
