// Every refusal of the configuration reader: one row per (snippet, full error text).

#include <gtest/gtest.h>

#include "config_test_support.h"
#include "server/config/toml_reader.h"

namespace zorvi::server {
namespace {

using namespace testing;

// The frame of a fault inside the module table that starts at line 5 ("[modules.m]").
std::string at_module(const std::string& message) {
  return "TOML parse error at line 5, column 1\n  |\n5 | [modules.m]\n  | ^^^^^^^^^^^\n" + message +
         "\n";
}

// Places one module table named "m" directly after kHead, the layout that at_module() describes.
// Despite the name, the fields can belong to another module kind: rows also pass the fields of
// asr, tts, yeno and py modules through here.
std::string lm(const Fields& fields) {
  return kHead + module_table("m", fields);
}

// Builds the document from the inside out: the changed transformer record goes into a model
// record, that into a module entry, and the entry into the file. The value is raw TOML, so a text
// brings its own quotes ("\"rope\""), while 512.0 without quotes is a float. However deep the
// changed key lies, the refusal is still expected at the module header.
std::string lm_transformer(const std::string& key, const std::string& value) {
  return lm(lm_module_fields(lm_model_fields(with(transformer_fields(), key, value))));
}

// The same wrapping one level higher, for keys of the model record itself. The rows rely on three
// habits of with(): a new value replaces the old one where it stands, an empty value drops the
// key, and a key that was dropped and then set again is written last.
std::string lm_model(const std::string& key, const std::string& value) {
  return lm(lm_module_fields(with(lm_model_fields(), key, value)));
}

// The value stands for the whole `gen` record, so a row can try a table, an array or a bare value.
// To spoil a single key, a row passes inline_table(with(lm_gen_fields(), key, value)) instead.
std::string lm_gen(const std::string& value) {
  return lm(with(lm_module_fields(), "gen", value));
}

// Wraps the value as the one entry, named "c", of the `conditioners` table. For example "3"
// becomes { c = 3 }, which makes the conditioner itself the wrong type while the table around it
// stays valid.
std::string conditioner(const std::string& value) {
  return lm_model("conditioners", "{ c = " + value + " }");
}

// The rows fill this by position, so the order of the members matters: swapping text and expected
// would still compile, since both are strings.
struct Case {
  // Only string literals are stored here, so the pointer stays valid for the whole run. The name
  // serves to identify a failing row and takes no part in the comparison.
  const char* name;
  std::string text;
  std::string expected;
};

// `count` values of the transformer's array form, in record order (22 make the whole record).
std::string transformer_array(size_t count) {
  // Starts from the named record, which lacks the optional keys, because the array form has no
  // names and a value is recognised only by its position. Leaving out an optional value in the
  // middle would shift every later one onto the wrong key.
  Fields all = transformer_fields();
  // Insert the optional keys at their places: layer_scale, cross_attention, gating.
  Fields ordered;
  for (const auto& f : all) {
    ordered.push_back(f);
    // Each optional key is inserted right after its neighbour in record order. If one of these
    // neighbours were renamed in transformer_fields(), the insertion would silently not happen and
    // the array would come out one value short.
    if (f.first == "bias_attn") ordered.emplace_back("layer_scale", "0.01");
    if (f.first == "use_conv_block")
      ordered.emplace_back("cross_attention", "[\"Normal\", \"LayerNorm\", 0]");
    if (f.first == "use_conv_bias") ordered.emplace_back("gating", "\"silu\"");
  }
  // This value closes the record and may be left out: the row "model array one short" uses an
  // array of 21 inside the depformer and expects a complaint about the model's own length only. An
  // array of 20 is refused.
  ordered.emplace_back("shared_cross_attn", "false");
  // The minimum keeps resize() from growing the list with empty pairs; the loop below does the
  // padding with real values. A count of 20 cuts the last two of 22 values, and a count of 23
  // keeps them all and adds one `true`.
  ordered.resize(std::min(count, ordered.size()));
  while (ordered.size() < count) ordered.emplace_back("extra", "true");
  // The keys were needed only to find the insertion points. A padded entry's name "extra" does not
  // matter either, as the array form carries values alone.
  return array_of(ordered);
}

// The expected position depends on where the fault lies. Outside module entries it is the value
// itself: in "static_dir = 3" the value starts at column 14. Inside an entry only the value of
// "type" is located that way, at column 8 after the seven characters of "type = "; other faults of
// the entry's keys are expected at the header through at_module(). Entries written inline or with
// dotted keys have no header of their own, so their rows spell out the frame.
std::vector<Case> cases() {
  const std::string head_without_ids =
      "static_dir = \"static\"\nlog_dir = \"logs\"\ninstance_name = \"test\"\n";
  // Rows with two faults pin down which one is reported. An unknown "type" wins even when it is
  // written last; a wrong value wins over a missing key, so d_model = 1.5 is reported although
  // norm is absent; among missing keys the first in record order wins, so d_model comes before
  // norm. In arrays the elements are read before the length is judged: [16, 2, 1, 1] fails on its
  // fourth element, not for having four. With several modules, the first in the file is reported,
  // not the first by name.
  return {
      // Values outside module entries are reported at the value itself.
      {"top-level value of the wrong type", "static_dir = 3\nlog_dir = 4\n",
       "TOML parse error at line 1, column 14\n  |\n1 | static_dir = 3\n  |              ^\n"
       "invalid type: integer `3`, expected a string\n"},
      {"missing top-level key at the document", "static_dir = \"s\"\n",
       "TOML parse error at line 1, column 1\n  |\n1 | static_dir = \"s\"\n  | ^^^^^^^^^^^^^^^^\n"
       "missing field `log_dir`\n"},
      {"missing authorized_ids", head_without_ids,
       "TOML parse error at line 1, column 1\n  |\n1 | static_dir = \"static\"\n  | "
       "^^^^^^^^^^^^^^^^^^^^^\n"
       "missing field `authorized_ids`\n"},
      {"authorized_ids element: source line withheld",
       head_without_ids + "authorized_ids = [\"secret-key\", 3]\n",
       "TOML parse error at line 4, column 33\ninvalid type for an element of `authorized_ids`: "
       "integer, expected a string\n"},
      {"authorized_ids over several lines: every line withheld",
       head_without_ids + "authorized_ids = [\n  \"secret-key\",\n  false,\n]\n",
       "TOML parse error at line 6, column 3\ninvalid type for an element of `authorized_ids`: "
       "boolean, expected a string\n"},
      {"authorized_ids not an array", head_without_ids + "authorized_ids = \"secret-key\"\n",
       "TOML parse error at line 4, column 18\ninvalid type for `authorized_ids`: string, expected "
       "a sequence\n"},
      {"authorized_ids as a dotted key: neither value nor line shown",
       head_without_ids + "authorized_ids.x = \"secret-key\"\n",
       "TOML parse error at line 4, column 1\ninvalid type for `authorized_ids`: map, expected a "
       "sequence\n"},
      {"authorized_ids as a table: neither value nor line shown",
       head_without_ids + "[authorized_ids]\nx = \"secret-key\"\n",
       "TOML parse error at line 4, column 1\ninvalid type for `authorized_ids`: map, expected a "
       "sequence\n"},
      {"modules not a table", kHead + "modules = 3\n",
       "TOML parse error at line 5, column 11\n  |\n5 | modules = 3\n  |           ^\n"
       "invalid type: integer `3`, expected a map\n"},
      {"string description escapes", kHead + "modules = \"a\\\"b\\\\c\\n\\u0001\"\n",
       "TOML parse error at line 5, column 11\n  |\n5 | modules = \"a\\\"b\\\\c\\n\\u0001\"\n"
       "  |           ^^^^^^^^^^^^^^^^^\ninvalid type: string \"a\\\"b\\\\c\\n\\u{1}\", expected a "
       "map\n"},

      // The TOML reader's own refusals.
      {"duplicate key in document root", kHead + "log_dir = \"again\"\n",
       "TOML parse error at line 5, column 1\n  |\n5 | log_dir = \"again\"\n  | ^^^^^^^\n"
       "duplicate key `log_dir` in document root\n"},
      {"duplicate key in a module table", lm(lm_module_fields()) + "path = \"/again\"\n",
       "TOML parse error at line 13, column 1\n   |\n13 | path = \"/again\"\n   | ^^^^\n"
       "duplicate key `path` in table `modules.m`\n"},
      {"duplicate table header", kHead + "[modules.m]\n[modules.m]\n",
       "TOML parse error at line 6, column 10\n  |\n6 | [modules.m]\n  |          ^\n"
       "duplicate key `m` in table `modules`\n"},
      {"duplicate key in an inline table", kHead + "x = { a = 1, a = 2 }\n",
       "TOML parse error at line 5, column 14\n  |\n5 | x = { a = 1, a = 2 }\n  |              ^\n"
       "duplicate key `a` in table `x`\n"},
      {"dotted key over a value", kHead + "x = 1\nx.y = 2\n",
       "TOML parse error at line 6, column 1\n  |\n6 | x.y = 2\n  | ^\nduplicate key `x` in "
       "document root\n"},

      {"dotted key into an inline table", kHead + "[m]\nt = { a = 1 }\nt.b = 2\n",
       "TOML parse error at line 7, column 1\n  |\n7 | t.b = 2\n  | ^\nduplicate key `t` in table "
       "`m`\n"},

      // Module entries: the "type" value is reported where it stands ...
      {"unknown module kind", lm(with(lm_module_fields(), "type", "\"tts\"")),
       "TOML parse error at line 6, column 8\n  |\n6 | type = \"tts\"\n  |        ^^^^^\n"
       "unknown variant `tts`, expected one of `Tts`, `Asr`, `BatchedAsr`, `PyBatchedAsr`, `Yeno`, "
       "`Lm`, "
       "`Py`, `PyPost`\n"},
      {"module kind not text", lm(with(lm_module_fields(), "type", "3")),
       "TOML parse error at line 6, column 8\n  |\n6 | type = 3\n  |        ^\n"
       "invalid type: integer `3`, expected variant identifier\n"},
      {"entry as text", kHead + "[modules]\nm = \"Tts\"\n",
       "TOML parse error at line 6, column 5\n  |\n6 | m = \"Tts\"\n  |     ^^^^^\n"
       "invalid type: string \"Tts\", expected internally tagged enum ModuleConfig\n"},
      {"entry as array", kHead + "[modules]\nm = [\"Tts\", \"/tts\"]\n",
       "TOML parse error at line 6, column 5\n  |\n6 | m = [\"Tts\", \"/tts\"]\n  |     "
       "^^^^^^^^^^^^^^^\n"
       "invalid type: sequence, expected struct variant ModuleConfig::Tts\n"},
      {"entry as empty array", kHead + "[modules]\nm = []\n",
       "TOML parse error at line 6, column 5\n  |\n6 | m = []\n  |     ^^\nmissing field `type`\n"},
      {"entry written with dotted keys", kHead + "[modules]\nm.type = \"Lm\"\n",
       "TOML parse error at line 6, column 1\n  |\n6 | m.type = \"Lm\"\n  | ^\nmissing field "
       "`path`\n"},
      // ... every other fault of an entry at the entry's table.
      {"missing type", lm(with(lm_module_fields(), "type", "")), at_module("missing field `type`")},
      {"unknown kind wins over earlier faults though written last",
       lm(with(with(with(lm_module_fields(), "type", ""), "path", "3"), "type", "\"Nope\"")),
       "TOML parse error at line 12, column 8\n   |\n12 | type = \"Nope\"\n   |        ^^^^^^\n"
       "unknown variant `Nope`, expected one of `Tts`, `Asr`, `BatchedAsr`, `PyBatchedAsr`, "
       "`Yeno`, `Lm`, "
       "`Py`, `PyPost`\n"},
      {"path not text", lm(with(lm_module_fields(), "path", "3")),
       at_module("invalid type: integer `3`, expected a string")},
      {"path reported before record keys",
       lm(with(with(lm_module_fields(), "path", ""), "lm_model_file", "")),
       at_module("missing field `path`")},
      {"batch_size missing", lm(with(asr_module_fields("BatchedAsr"), "path", "\"/b\"")),
       at_module("missing field `batch_size`")},
      {"batch_size negative", lm(with(asr_module_fields("BatchedAsr"), "batch_size", "-1")),
       at_module("invalid value: integer `-1`, expected u64")},
      {"batch_size float", lm(with(asr_module_fields("BatchedAsr"), "batch_size", "4.0")),
       at_module("invalid type: floating point `4.0`, expected u64")},
      {"relay without route keys",
       lm(with(with(yeno_module_fields(), "send_path", ""), "recv_path", "")),
       at_module("missing field `send_path`")},
      {"relay without auth_recv", lm(with(yeno_module_fields(), "auth_recv", "")),
       at_module("missing field `auth_recv`")},
      {"rooms not a list", lm(with(yeno_module_fields(), "rooms", "\"a\"")),
       at_module("invalid type: string \"a\", expected a sequence")},
      {"gen missing while generation given",
       lm(with(with(lm_module_fields(), "gen", ""), "generation", "{}")),
       at_module("missing field `gen`")},
      {"wrong value reported before a missing key",
       lm(with(with(lm_module_fields(), "gen", ""), "dtype_override", "5")),
       at_module("invalid type: integer `5`, expected a string")},
      {"first module in file order",
       kHead + module_table("m", with(lm_module_fields(), "path", "")) +
           module_table("a", with(lm_module_fields(), "gen", "")),
       at_module("missing field `path`")},
      {"tts generation missing keys named in order",
       lm(with(tts_module_fields(), "generation",
               inline_table(
                   with(with(tts_generation_fields(), "text_eos_token", ""), "extra_steps", "")))),
       at_module("missing field `text_eos_token`")},
      {"asr boolean given text",
       lm(with(asr_module_fields(), "conditioning_learnt_padding", "\"true\"")),
       at_module("invalid type: string \"true\", expected a boolean")},
      {"asr delay negative", lm(with(asr_module_fields(), "asr_delay_in_tokens", "-2")),
       at_module("invalid value: integer `-2`, expected u64")},
      {"py settings not a table", lm(with(py_module_fields(), "py", "[1]")),
       at_module("invalid type: sequence, expected a map")},
      {"32-bit key above its range", lm(with(py_module_fields(), "text_bos_token", "4294967296")),
       at_module("invalid value: integer `4294967296`, expected u32")},

      // Language-model records, table and array forms.
      {"model not a record", lm(with(lm_module_fields(), "model", "5")),
       at_module("invalid type: integer `5`, expected struct Config")},
      {"model array one short",
       lm(with(lm_module_fields(), "model",
               "[" + inline_table(transformer_fields()) + ", [" + transformer_array(21) +
                   ", 8, 4], 10, 9, 33, 8, {}]")),
       at_module("invalid length 7, expected struct Config with 8 elements")},
      {"depformer missing num_slices",
       lm_model("depformer", "{ transformer = " + inline_table(transformer_fields()) + " }"),
       at_module("missing field `num_slices`")},
      {"extra heads array short", lm_model("extra_heads", "[2]"),
       at_module("invalid length 1, expected struct ExtraHeadsConfig with 2 elements")},
      {"conditioners as array", lm_model("conditioners", "[{ type = \"Lut\" }]"),
       at_module("invalid type: sequence, expected a map")},
      {"conditioner not a record", conditioner("3"),
       at_module("invalid type: integer `3`, expected internally tagged enum ConditionerConfig")},
      {"conditioner kind in lower case", conditioner("{ dim = 1, type = \"lut\" }"),
       at_module("unknown variant `lut`, expected `Lut` or `ContinuousAttribute`")},
      {"conditioner kind checked before its keys", conditioner("{ type = \"Nope\" }"),
       at_module("unknown variant `Nope`, expected `Lut` or `ContinuousAttribute`")},
      {"conditioner kind not text", conditioner("{ type = 0 }"),
       at_module("invalid type: integer `0`, expected variant identifier")},
      {"conditioner without kind", conditioner("{ dim = 1 }"), at_module("missing field `type`")},
      {"conditioner empty array", conditioner("[]"), at_module("missing field `type`")},
      {"conditioner missing n_bins", conditioner("{ type = \"Lut\" }"),
       at_module("missing field `n_bins`")},
      {"conditioner array short", conditioner("[\"ContinuousAttribute\", 64]"),
       at_module("invalid length 1, expected struct ContinuousAttributeConfig with 3 elements")},
      {"conditioner array long", conditioner("[\"ContinuousAttribute\", 64, 1, 2, 3, 4]"),
       at_module("invalid length 5, expected 3 elements in sequence")},
      {"possible_values not a list",
       conditioner("{ type = \"Lut\", n_bins = 1, dim = 2, possible_values = \"a\" }"),
       at_module("invalid type: string \"a\", expected a sequence")},

      // Transformer record.
      {"transformer missing keys: first in record order",
       lm(lm_module_fields(
           lm_model_fields(with(with(transformer_fields(), "norm", ""), "d_model", "")))),
       at_module("missing field `d_model`")},
      {"unsigned given a float", lm_transformer("d_model", "512.0"),
       at_module("invalid type: floating point `512.0`, expected u64")},
      {"unsigned given a negative integer", lm_transformer("d_model", "-1"),
       at_module("invalid value: integer `-1`, expected u64")},
      {"wrong value before a missing key",
       lm(lm_module_fields(
           lm_model_fields(with(with(transformer_fields(), "norm", ""), "d_model", "1.5")))),
       at_module("invalid type: floating point `1.5`, expected u64")},
      {"boolean given an integer", lm_transformer("causal", "1"),
       at_module("invalid type: integer `1`, expected a boolean")},
      {"transformer array of 20", lm_model("transformer", transformer_array(20)),
       at_module("invalid length 20, expected struct Config with 22 elements")},
      {"transformer array of 23", lm_model("transformer", transformer_array(23)),
       at_module("invalid length 23, expected 22 elements in sequence")},
      {"kind name in another case", lm_transformer("norm", "\"layernorm\""),
       at_module("unknown variant `layernorm`, expected `RmsNorm` or `LayerNorm`")},
      {"kind among three", lm_transformer("positional_embedding", "\"rope\""),
       at_module("unknown variant `rope`, expected one of `Rope`, `Sin`, `None`")},
      {"kind table with a value", lm_transformer("norm", "{ LayerNorm = 1 }"),
       at_module("invalid type: integer `1`, expected unit")},
      {"kind table with two keys", lm_transformer("norm", "{ Nope = 1, Other = {} }"),
       at_module("invalid value: map, expected map with a single key")},
      {"kind empty table", lm_transformer("norm", "{}"),
       at_module("invalid value: map, expected map with a single key")},
      {"kind unknown with a value", lm_transformer("norm", "{ Nope = 1 }"),
       at_module("unknown variant `Nope`, expected `RmsNorm` or `LayerNorm`")},
      {"kind of another type", lm_transformer("norm", "1"),
       at_module("invalid type: integer `1`, expected string or map")},
      {"activation unknown", lm_transformer("gating", "\"GELU\""),
       at_module(
           "unknown variant `GELU`, expected one of `gelu`, `gelu_new`, `newgelu`, `relu`, "
           "`relu2`, "
           "`relu6`, `silu`, `sigmoid`, `hardsigmoid`, `swiglu`, `swish`, `hardswish`, `elu`, "
           "`leakyrelu`, `gelu_pytorch_tanh`, `gelupytorchtanh`")},
      {"activation needing a number given none", lm_transformer("gating", "\"elu\""),
       at_module("invalid type: unit variant, expected newtype variant")},
      {"activation number not a number", lm_transformer("gating", "{ leakyrelu = \"x\" }"),
       at_module("invalid type: string \"x\", expected f64")},
      {"cross_attention not an array", lm_transformer("cross_attention", "\"Normal\""),
       at_module("invalid type: string \"Normal\", expected a tuple of size 3")},
      {"cross_attention short", lm_transformer("cross_attention", "[\"Normal\", \"RmsNorm\"]"),
       at_module("invalid length 2, expected a tuple of size 3")},
      {"cross_attention long", lm_transformer("cross_attention", "[\"Normal\", \"RmsNorm\", 0, 1]"),
       at_module("invalid length 4, expected 3 elements in sequence")},
      {"cross_attention gate unknown",
       lm_transformer("cross_attention", "[\"Gated\", \"RmsNorm\", 0]"),
       at_module("unknown variant `Gated`, expected one of `Normal`, `ConstantGatedTanh`, "
                 "`ConstantGatedSigmoid`, "
                 "`ConditionalGatedTanh`, `ConditionalGatedSigmoid`, "
                 "`ConditionalGatedSigmoidLearnableBias`, "
                 "`ConditionalGatedTanhLearnableBias`")},

      // Generation records.
      {"gen lacking every key", lm_gen("{}"),
       at_module("missing field `generated_audio_codebooks`")},
      {"gen not a record", lm_gen("\"x\""),
       at_module("invalid type: string \"x\", expected struct Config")},
      {"gen array of 6", lm_gen("[8, 8, 33, 2, 3, 0]"),
       at_module("invalid length 6, expected struct Config with 7 elements")},
      {"gen array element of the wrong type", lm_gen("[8, 8, 33, 2.0, 3, 0, 8]"),
       at_module("invalid type: floating point `2.0`, expected u64")},
      {"gen array element out of range", lm_gen("[8, -1, 33, 2, 3, 0, 8]"),
       at_module("invalid value: integer `-1`, expected u64")},
      {"transformer array with an unknown kind",
       lm_model("transformer", "[16, 2, 1, true, true, false, false, 0.5, \"rope\"]"),
       at_module("unknown variant `rope`, expected one of `Rope`, `Sin`, `None`")},
      {"transformer array element checked before its length",
       lm_model("transformer", "[16, 2, 1, 1]"),
       at_module("invalid type: integer `1`, expected a boolean")},
      {"gen array of 8", lm_gen("[8, 8, 33, 2, 3, 0, 8, 1]"),
       at_module("invalid length 8, expected 7 elements in sequence")},
      {"gen token above 32 bits",
       lm_gen(inline_table(with(lm_gen_fields(), "text_pad_token", "4294967296"))),
       at_module("invalid value: integer `4294967296`, expected u32")},
      {"gen delay as float", lm_gen(inline_table(with(lm_gen_fields(), "acoustic_delay", "2.0"))),
       at_module("invalid type: floating point `2.0`, expected u64")},
      {"tts generation array short",
       lm(with(tts_module_fields(), "generation", "[2, 3, 1, 2, 0, 8, 16, 10, 5, 10.0, 512]")),
       at_module("invalid length 11, expected struct Config with 12 elements")},

      // Values no model can be built with, refused naming the key.
      {"zero context", lm_transformer("context", "0"),
       at_module("invalid value: integer `0`, expected a non-zero u64 for `context`")},
      {"zero heads", lm_transformer("num_heads", "0"),
       at_module("invalid value: integer `0`, expected a non-zero u64 for `num_heads`")},
      {"zero kv_repeat", lm_transformer("kv_repeat", "0"),
       at_module("invalid value: integer `0`, expected a non-zero u64 for `kv_repeat`")},
      {"log period zero",
       lm(with(with(asr_module_fields("BatchedAsr"), "batch_size", "2"), "log_frequency_s", "0")),
       at_module(
           "invalid value: floating point `0.0`, expected a finite number of seconds above 0")},
      {"log period not a number", lm(with(asr_module_fields(), "log_frequency_s", "nan")),
       at_module(
           "invalid value: floating point `NaN`, expected a finite number of seconds above 0")},
      {"log period infinite", lm(with(asr_module_fields(), "log_frequency_s", "inf")),
       at_module(
           "invalid value: floating point `inf`, expected a finite number of seconds above 0")},
      {"step cap zero", lm(with(tts_module_fields(), "max_seq_len_cap", "0")),
       at_module("invalid value: integer `0`, expected a non-zero u64 for `max_seq_len_cap`")},
      {"step cap negative", lm(with(tts_module_fields(), "max_seq_len_cap", "-1")),
       at_module("invalid value: integer `-1`, expected u64")},
      {"stream timeout zero", lm(with(tts_module_fields(), "stream_timeout_s", "0.0")),
       at_module(
           "invalid value: floating point `0.0`, expected a finite number of seconds above 0")},
      {"close timeout infinite", lm(with(tts_module_fields(), "close_timeout_s", "inf")),
       at_module(
           "invalid value: floating point `inf`, expected a finite number of seconds above 0")},
      {"negative voice duration",
       lm(with(tts_module_fields(), "generation",
               inline_table(with(tts_generation_fields(), "speaker_cond_duration_s", "-1")))),
       at_module(
           "invalid value: floating point `-1.0`, expected a non-negative number of seconds")},
      {"voice duration not a number",
       lm(with(tts_module_fields(), "generation",
               inline_table(with(tts_generation_fields(), "speaker_cond_duration_s", "nan")))),
       at_module("invalid value: floating point `NaN`, expected a non-negative number of seconds")},
      {"script from the model hub",
       lm(with(py_module_fields(), "script", "\"hf://owner/repo/tts.py\"")),
       at_module("invalid value: string \"hf://owner/repo/tts.py\", expected a local file path "
                 "(scripts are never "
                 "fetched from the model hub)")},
  };
}

// One test over the whole table: each process start loads the tensor library, so a test per
// row would cost more than the rows themselves.
TEST(ConfigErrorsTest, RefusalTexts) {
  // The whole table is built before the first comparison, and the loop keeps the returned vector
  // alive until it ends, so the reference to each row stays valid.
  for (const auto& c : cases()) {
    // Adds the row's name to each failure reported in this iteration. The trace ends with the loop
    // body, so a name does not leak into the next row.
    SCOPED_TRACE(c.name);
    // A non-fatal check, so one wrong text does not hide the rows after it. The document is
    // printed as well, because the helpers assemble it and it cannot be read off the table.
    EXPECT_EQ(parse_error(c.text), c.expected) << c.text;
  }
}

// Only the frame is checked here, not the column or the parser's own message, so a different
// wording from the TOML parser does not break the test.
TEST(ConfigErrorsTest, SyntaxErrorsAreFramedWithTheReadersMessage) {
  // The string is never closed before the line ends, so the text fails as TOML before any key can
  // be checked.
  std::string error = parse_error("static_dir = \"abc\n");
  EXPECT_TRUE(error.starts_with("TOML parse error at line 1, column ")) << error;
  // The newline on each side of the searched text makes sure that the source line stands on a line
  // of its own and is shown to its end.
  EXPECT_NE(error.find("\n1 | static_dir = \"abc\n"), std::string::npos) << error;

  // Inside `authorized_ids` the source line is left out, even when the text does not parse.
  error = parse_error("static_dir = \"s\"\nauthorized_ids = [\n  \"key-one\"\n  \"key-two\",\n]\n");
  EXPECT_TRUE(error.starts_with("TOML parse error at line 4, column ")) << error;
  // Both values start with "key-", so one search covers the line of the fault and the line before
  // it.
  EXPECT_EQ(error.find("key-"), std::string::npos) << error;
  // Source lines and caret lines both carry " | " after the gutter, so its absence shows that the
  // frame was dropped and not merely blanked.
  EXPECT_EQ(error.find(" | "), std::string::npos) << error;

  // Nor under a dotted key or in a table of that name, up to the next table.
  const char* hidden[] = {
      "static_dir = \"s\"\nauthorized_ids.x = \"sekrit-one\n",
      "static_dir = \"s\"\nauthorized_ids . x = [\"sekrit-one\" \"sekrit-two\"]\n",
      "static_dir = \"s\"\n[authorized_ids]\nx = \"sekrit-one\" \"sekrit-two\"\n",
      "static_dir = \"s\"\n[authorized_ids]\nx = \"sekrit-one\"\nx = \"sekrit-two\"\n",
  };
  // The four texts fail in different ways: an unclosed string under a dotted key, a missing comma
  // where spaces surround the dot, a second value on one line under the table header, and a
  // repeated key. The last is well formed line by line, so duplicate keys have to withhold the
  // source as well.
  for (const char* text : hidden) {
    error = parse_error(text);
    // The line number is left open because the faults lie on different lines: the second line in
    // the dotted forms, later ones under the header.
    EXPECT_TRUE(error.starts_with("TOML parse error at line ")) << error;
    // The marker word is part of each value, so a leak through the message would be caught just
    // like one through the source line.
    EXPECT_EQ(error.find("sekrit"), std::string::npos) << error;
    EXPECT_EQ(error.find(" | "), std::string::npos) << error;
  }
  // A table after it is shown again.
  error = parse_error("static_dir = \"s\"\n[authorized_ids]\nx = 1\n[other]\ny = \"abc\n");
  EXPECT_NE(error.find("\n5 | y = \"abc\n"), std::string::npos) << error;
}

// Floats in refusals: the shortest digits that read back, without exponent, with a point.
TEST(ConfigErrorsTest, FloatDescriptions) {
  // Each pair covers one rule. 2.0 keeps its point, so it cannot be mistaken for the integer 2;
  // 1e-7 and 1e21 are written out digit by digit; 0.1 gets no trailing digits; -0.0 keeps its
  // sign. The divisions by zero yield the infinities under IEEE 754 arithmetic, and those take
  // neither a point nor digits.
  const std::pair<double, const char*> cases[] = {
      {2.0, "2.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000.0"},
      {123.456, "123.456"},
      {-0.0, "-0.0"},
      {1.0 / 0.0, "inf"},
      {-1.0 / 0.0, "-inf"},
  };
  for (const auto& [value, text] : cases) {
    // The backquotes and the words in front belong to the result, which is the phrase that
    // refusals contain, as in "invalid type: floating point `4.0`, expected u64".
    EXPECT_EQ(config_reading::describe_float(value), std::string("floating point `") + text + "`");
  }
  // Checks the bare number without the phrase around it. The spelling is "NaN" with capitals
  // although TOML writes nan, while infinity stays in lower case.
  EXPECT_EQ(config_reading::format_float(std::nan("")), "NaN");
}

}  // namespace
}  // namespace zorvi::server
