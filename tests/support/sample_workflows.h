#pragma once

// Workflows that tests of several pages write as a user's or a bundled file.

namespace ostrevan::test {

// The smallest API-form workflow the pages take: a prompt "6" on checkpoint
// "4", saved by "9".
inline constexpr const char* kApiWorkflow = R"({
  "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "a cat", "clip": ["4", 1]}},
  "4": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "m.safetensors"}},
  "9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "x", "images": ["4", 0]}}
})";

// A graph whose only prompt input belongs to a node that only the server
// defines: without its definition the widget cannot be named.
inline constexpr char kCustomGraph[] = R"({"nodes": [
  {"id": 1, "type": "MyPromptNode", "widgets_values": ["hello", 3]}], "links": []})";
inline constexpr char kCustomDefinitions[] = R"({"MyPromptNode": {"input": {"required": {
  "prompt": ["STRING", {}], "count": ["INT", {"default": 1}]}}, "input_order": {"required": ["prompt", "count"]},
  "output_node": true, "display_name": "My prompt"}})";

}  // namespace ostrevan::test
