/*
 * Holds the built-in list of model providers and turns a row of it into a model profile the user
 * can call. The JSON text is read once into rows through the field record, and the rows are served
 * either as a list, as JSON again, or as input for preset_profile. That function is free of side
 * effects: it picks the row, applies the user's address and model, and works out the kind.
 * install_provider_preset runs it first, then stores the key, sets the key flags, and finally
 * changes and saves the shared model list under its lock.
 */
#include "gateway/catalogue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/app_state.hpp"
#include "core/key_identity.hpp"
#include "core/secret_store.hpp"
#include "util/text.hpp"

namespace tq::gateway {

namespace {

// Pretty-printed, two-space indent; read once.
constexpr std::string_view kCatalogText = R"json([
  {
    "id": "deepseek",
    "name": "DeepSeek",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.deepseek.com",
    "model": "deepseek-chat",
    "keyUrl": "https://platform.deepseek.com/api_keys",
    "goodAt": [
      "中文",
      "便宜",
      "代码",
      "推理"
    ],
    "note": "国产高性价比通用模型，中文与代码表现稳定。",
    "tier": "standard"
  },
  {
    "id": "openai_compat",
    "name": "通用 OpenAI 兼容接口",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "",
    "model": "",
    "keyUrl": "",
    "goodAt": [
      "兼容",
      "自建",
      "通用"
    ],
    "note": "任何 OpenAI 兼容端点：填地址 + 模型 ID + Key 就能用。没装的供应商、自己部署的模型、本地推理都走这一个口子。",
    "tier": "standard"
  },
  {
    "id": "deepseek_reasoner",
    "name": "DeepSeek R1 (深度思考)",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.deepseek.com",
    "model": "deepseek-reasoner",
    "keyUrl": "https://platform.deepseek.com/api_keys",
    "goodAt": [
      "中文",
      "推理",
      "深度思考"
    ],
    "note": "带思维链的推理模型，适合复杂规划与数学。",
    "tier": "strong"
  },
  {
    "id": "moonshot",
    "name": "月之暗面 Kimi",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.moonshot.cn/v1",
    "model": "kimi-k2-0905-preview",
    "keyUrl": "https://platform.moonshot.cn/console/api-keys",
    "goodAt": [
      "中文",
      "长文本",
      "代码"
    ],
    "note": "长上下文中文模型，适合读长文档。",
    "tier": "standard"
  },
  {
    "id": "zhipu",
    "name": "智谱 GLM",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://open.bigmodel.cn/api/paas/v4",
    "model": "glm-4.5-flash",
    "keyUrl": "https://open.bigmodel.cn/usercenter/apikeys",
    "goodAt": [
      "中文",
      "便宜",
      "免费"
    ],
    "note": "glm-4.5-flash 免费可用，适合日常问答。",
    "tier": "cheap"
  },
  {
    "id": "dashscope",
    "name": "通义千问（阿里云百炼）",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://dashscope.aliyuncs.com/compatible-mode/v1",
    "model": "qwen-plus",
    "keyUrl": "https://bailian.console.aliyun.com/?apiKey=1",
    "goodAt": [
      "中文",
      "多模态",
      "代码"
    ],
    "note": "阿里云百炼的 OpenAI 兼容模式。",
    "tier": "standard"
  },
  {
    "id": "siliconflow",
    "name": "硅基流动 SiliconFlow",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.siliconflow.cn/v1",
    "model": "Qwen/Qwen2.5-7B-Instruct",
    "keyUrl": "https://cloud.siliconflow.cn/account/ak",
    "goodAt": [
      "中文",
      "便宜",
      "开源"
    ],
    "note": "开源模型托管，部分小模型免费。",
    "tier": "cheap"
  },
  {
    "id": "groq",
    "name": "Groq",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.groq.com/openai/v1",
    "model": "llama-3.3-70b-versatile",
    "keyUrl": "https://console.groq.com/keys",
    "goodAt": [
      "极速",
      "便宜",
      "开源"
    ],
    "note": "LPU 推理，输出速度极快。",
    "tier": "cheap"
  },
  {
    "id": "mistral",
    "name": "Mistral",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.mistral.ai/v1",
    "model": "mistral-small-latest",
    "keyUrl": "https://console.mistral.ai/api-keys",
    "goodAt": [
      "欧洲",
      "代码",
      "多语言"
    ],
    "note": "欧洲模型厂商，Codestral 擅长代码。",
    "tier": "standard"
  },
  {
    "id": "gemini",
    "name": "Google Gemini",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://generativelanguage.googleapis.com/v1beta/openai",
    "model": "gemini-2.5-flash",
    "keyUrl": "https://aistudio.google.com/app/apikey",
    "goodAt": [
      "长文本",
      "多模态",
      "免费"
    ],
    "note": "Gemini 的 OpenAI 兼容入口，有免费额度。",
    "tier": "standard"
  },
  {
    "id": "anthropic",
    "name": "Anthropic Claude",
    "wire": "anthropic",
    "openaiCompat": false,
    "baseUrl": "https://api.anthropic.com",
    "model": "claude-sonnet-5-5",
    "keyUrl": "https://console.anthropic.com/settings/keys",
    "goodAt": [
      "代码",
      "推理",
      "写作"
    ],
    "note": "官方接口是原生格式（不是 OpenAI 兼容），Tavro 单独有一条 anthropic 通路；要用统一兼容口的话，得自己填一个网关地址到「通用 OpenAI 兼容接口」。",
    "tier": "strong"
  },
  {
    "id": "xunfei",
    "name": "讯飞星火",
    "wire": "chat",
    "openaiCompat": false,
    "baseUrl": "",
    "model": "",
    "keyUrl": "https://console.xfyun.cn/services/bm35",
    "goodAt": [
      "中文",
      "语音"
    ],
    "note": "星火的 HTTP 接口需要自备兼容网关地址。",
    "tier": "standard"
  },
  {
    "id": "ollama",
    "name": "Ollama（本机）",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "http://localhost:11434/v1",
    "model": "qwen2.5",
    "keyUrl": "https://ollama.com/download",
    "goodAt": [
      "本地",
      "免费",
      "隐私"
    ],
    "note": "跑在本机，数据不出机器。⚠️ 要先自己 ollama pull 一个模型，否则列表是空的。",
    "tier": "cheap"
  },
  {
    "id": "openai",
    "name": "OpenAI",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.openai.com/v1",
    "model": "gpt-6-luna",
    "keyUrl": "https://platform.openai.com/api-keys",
    "goodAt": [
      "代码",
      "推理",
      "多模态"
    ],
    "note": "OpenAI 官方接口。",
    "tier": "strong"
  },
  {
    "id": "openrouter",
    "name": "OpenRouter",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://openrouter.ai/api/v1",
    "model": "deepseek/deepseek-chat-v3-0324:free",
    "keyUrl": "https://openrouter.ai/keys",
    "goodAt": [
      "聚合",
      "免费",
      "多模型"
    ],
    "note": "一个 Key 调用数百个模型，带 :free 后缀的免费。",
    "tier": "standard"
  },
  {
    "id": "together",
    "name": "Together AI",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.together.xyz/v1",
    "model": "meta-llama/Llama-3.3-70B-Instruct-Turbo",
    "keyUrl": "https://api.together.xyz/settings/api-keys",
    "goodAt": [
      "开源",
      "便宜"
    ],
    "note": "开源模型托管平台。",
    "tier": "cheap"
  },
  {
    "id": "deepinfra",
    "name": "DeepInfra",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.deepinfra.com/v1/openai",
    "model": "meta-llama/Meta-Llama-3.1-8B-Instruct",
    "keyUrl": "https://deepinfra.com/dash/api_keys",
    "goodAt": [
      "开源",
      "便宜"
    ],
    "note": "按量计费的开源模型推理。",
    "tier": "cheap"
  },
  {
    "id": "fireworks",
    "name": "Fireworks AI",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.fireworks.ai/inference/v1",
    "model": "accounts/fireworks/models/llama-v3p3-70b-instruct",
    "keyUrl": "https://fireworks.ai/account/api-keys",
    "goodAt": [
      "开源",
      "极速"
    ],
    "note": "高吞吐开源模型推理。",
    "tier": "standard"
  },
  {
    "id": "xai",
    "name": "xAI Grok",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.x.ai/v1",
    "model": "grok-3-mini",
    "keyUrl": "https://console.x.ai",
    "goodAt": [
      "推理",
      "英文"
    ],
    "note": "xAI 的 Grok 系列。",
    "tier": "standard"
  },
  {
    "id": "perplexity",
    "name": "Perplexity",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.perplexity.ai",
    "model": "sonar",
    "keyUrl": "https://www.perplexity.ai/settings/api",
    "goodAt": [
      "联网",
      "搜索"
    ],
    "note": "自带联网搜索的问答模型。",
    "tier": "standard"
  },
  {
    "id": "volcengine",
    "name": "火山引擎豆包",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://ark.cn-beijing.volces.com/api/v3",
    "model": "doubao-seed-1-6-250615",
    "keyUrl": "https://console.volcengine.com/ark/region:ark+cn-beijing/apiKey",
    "goodAt": [
      "中文",
      "便宜",
      "多模态"
    ],
    "note": "字节跳动豆包大模型，模型 ID 可填推理接入点。",
    "tier": "standard"
  },
  {
    "id": "tencent_hunyuan",
    "name": "腾讯混元",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.hunyuan.cloud.tencent.com/v1",
    "model": "hunyuan-turbos-latest",
    "keyUrl": "https://console.cloud.tencent.com/hunyuan/api-key",
    "goodAt": [
      "中文"
    ],
    "note": "腾讯混元的 OpenAI 兼容接口。",
    "tier": "standard"
  },
  {
    "id": "baidu_qianfan",
    "name": "百度千帆",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://qianfan.baidubce.com/v2",
    "model": "ernie-4.5-turbo-32k",
    "keyUrl": "https://console.bce.baidu.com/iam/#/iam/apikey/list",
    "goodAt": [
      "中文"
    ],
    "note": "百度文心系列，千帆 v2 兼容接口。",
    "tier": "standard"
  },
  {
    "id": "minimax",
    "name": "MiniMax",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.minimaxi.com/v1",
    "model": "MiniMax-M1",
    "keyUrl": "https://platform.minimaxi.com/user-center/basic-information/interface-key",
    "goodAt": [
      "中文",
      "长文本"
    ],
    "note": "MiniMax 国内站。",
    "tier": "standard"
  },
  {
    "id": "azure_openai",
    "name": "Azure OpenAI",
    "wire": "chat",
    "openaiCompat": false,
    "baseUrl": "",
    "model": "",
    "keyUrl": "https://portal.azure.com/#view/Microsoft_Azure_ProjectOxford/CognitiveServicesHub/~/OpenAI",
    "goodAt": [
      "企业",
      "合规"
    ],
    "note": "Azure 部署地址因资源而异，安装时请填写兼容网关地址。",
    "tier": "standard"
  },
  {
    "id": "lmstudio",
    "name": "LM Studio（本机）",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "http://localhost:1234/v1",
    "model": "",
    "keyUrl": "https://lmstudio.ai",
    "goodAt": [
      "本地",
      "免费",
      "隐私"
    ],
    "note": "LM Studio 的 Local Server 默认端口 1234。模型 ID 以客户端里加载的名字为准。",
    "tier": "standard"
  },
  {
    "id": "comfyui",
    "name": "ComfyUI（本机生图/视频）",
    "wire": "image",
    "openaiCompat": false,
    "baseUrl": "http://127.0.0.1:8188",
    "model": "comfyui-local",
    "keyUrl": "https://www.comfy.org/download",
    "goodAt": [
      "本地",
      "生图",
      "视频"
    ],
    "note": "本机 ComfyUI 默认端口 8188，用于生成图片与视频。",
    "tier": "standard"
  },
  {
    "id": "huggingface",
    "name": "Hugging Face Inference",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://router.huggingface.co/v1",
    "model": "meta-llama/Llama-3.1-8B-Instruct",
    "keyUrl": "https://huggingface.co/settings/tokens",
    "goodAt": [
      "开源",
      "免费"
    ],
    "note": "Hugging Face 推理路由，有免费额度。",
    "tier": "cheap"
  },
  {
    "id": "modelscope",
    "name": "魔搭社区 ModelScope",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api-inference.modelscope.cn/v1",
    "model": "Qwen/Qwen2.5-Coder-32B-Instruct",
    "keyUrl": "https://modelscope.cn/my/myaccesstoken",
    "goodAt": [
      "中文",
      "开源",
      "免费"
    ],
    "note": "魔搭 API-Inference，每日有免费调用额度。",
    "tier": "cheap"
  },
  {
    "id": "codex_cli",
    "name": "OpenAI Codex CLI（开源外部 Agent）",
    "wire": "agent",
    "openaiCompat": true,
    "baseUrl": "",
    "model": "codex-cli",
    "keyUrl": "https://github.com/openai/codex",
    "goodAt": [
      "代码",
      "agent"
    ],
    "note": "外部编码 Agent，需本机安装命令行程序。",
    "tier": "standard"
  },
  {
    "id": "codex_oss_ollama",
    "name": "OpenAI Codex · 本地 Ollama 模式",
    "wire": "agent",
    "openaiCompat": true,
    "baseUrl": "http://127.0.0.1:11434",
    "model": "qwen2.5-coder",
    "keyUrl": "https://github.com/openai/codex",
    "goodAt": [
      "代码",
      "本地",
      "agent"
    ],
    "note": "Codex 的 --oss 模式，走本机 Ollama。",
    "tier": "standard"
  },
  {
    "id": "opencode_cli",
    "name": "OpenCode（MIT 开源终端 Agent）",
    "wire": "agent",
    "openaiCompat": true,
    "baseUrl": "",
    "model": "opencode",
    "keyUrl": "https://opencode.ai",
    "goodAt": [
      "代码",
      "agent"
    ],
    "note": "终端里的开源编码 Agent。",
    "tier": "standard"
  },
  {
    "id": "goose_cli",
    "name": "Block Goose（Apache-2.0 MCP Agent）",
    "wire": "agent",
    "openaiCompat": true,
    "baseUrl": "",
    "model": "goose",
    "keyUrl": "https://block.github.io/goose",
    "goodAt": [
      "mcp",
      "agent"
    ],
    "note": "支持 MCP 扩展的开源 Agent。",
    "tier": "standard"
  },
  {
    "id": "nvidia_nim",
    "name": "NVIDIA NIM",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://integrate.api.nvidia.com/v1",
    "model": "deepseek-ai/deepseek-v3.2",
    "keyUrl": "https://build.nvidia.com/settings/api-keys",
    "goodAt": [
      "开源",
      "免费"
    ],
    "note": "NVIDIA 托管的开源模型，注册送额度。",
    "tier": "standard"
  },
  {
    "id": "cohere",
    "name": "Cohere",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.cohere.ai/compatibility/v1",
    "model": "command-a-03-2025",
    "keyUrl": "https://dashboard.cohere.com/api-keys",
    "goodAt": [
      "检索",
      "多语言"
    ],
    "note": "Cohere 的 OpenAI 兼容接口。",
    "tier": "standard"
  },
  {
    "id": "cerebras",
    "name": "Cerebras Inference",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.cerebras.ai/v1",
    "model": "llama-3.3-70b",
    "keyUrl": "https://cloud.cerebras.ai",
    "goodAt": [
      "极速",
      "便宜"
    ],
    "note": "晶圆级芯片推理，速度极快。",
    "tier": "cheap"
  },
  {
    "id": "sambanova",
    "name": "SambaNova Cloud",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.sambanova.ai/v1",
    "model": "Meta-Llama-3.3-70B-Instruct",
    "keyUrl": "https://cloud.sambanova.ai/apis",
    "goodAt": [
      "极速",
      "开源"
    ],
    "note": "RDU 推理，开源大模型速度快。",
    "tier": "cheap"
  },
  {
    "id": "novita",
    "name": "Novita AI",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.novita.ai/v3/openai",
    "model": "deepseek/deepseek-v3-0324",
    "keyUrl": "https://novita.ai/settings/key-management",
    "goodAt": [
      "便宜",
      "开源"
    ],
    "note": "低价开源模型推理。",
    "tier": "cheap"
  },
  {
    "id": "nebius",
    "name": "Nebius AI Studio",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.studio.nebius.com/v1",
    "model": "meta-llama/Meta-Llama-3.1-70B-Instruct",
    "keyUrl": "https://studio.nebius.com/settings/api-keys",
    "goodAt": [
      "欧洲",
      "便宜"
    ],
    "note": "欧洲机房的开源模型推理。",
    "tier": "cheap"
  },
  {
    "id": "hyperbolic",
    "name": "Hyperbolic",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.hyperbolic.xyz/v1",
    "model": "meta-llama/Llama-3.3-70B-Instruct",
    "keyUrl": "https://app.hyperbolic.xyz/settings",
    "goodAt": [
      "便宜",
      "开源"
    ],
    "note": "按量付费的 GPU 推理。",
    "tier": "cheap"
  },
  {
    "id": "lambda_labs",
    "name": "Lambda AI",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.lambda.ai/v1",
    "model": "llama3.3-70b-instruct-fp8",
    "keyUrl": "https://cloud.lambda.ai/api-keys",
    "goodAt": [
      "开源"
    ],
    "note": "Lambda 推理接口。",
    "tier": "standard"
  },
  {
    "id": "chutes",
    "name": "Chutes AI",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://llm.chutes.ai/v1",
    "model": "deepseek-ai/DeepSeek-V3-0324",
    "keyUrl": "https://chutes.ai/app/api",
    "goodAt": [
      "便宜",
      "开源"
    ],
    "note": "去中心化推理网络。",
    "tier": "cheap"
  },
  {
    "id": "baseten",
    "name": "Baseten",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://inference.baseten.co/v1",
    "model": "deepseek-ai/DeepSeek-V3-0324",
    "keyUrl": "https://app.baseten.co/settings/api_keys",
    "goodAt": [
      "开源",
      "企业"
    ],
    "note": "Baseten 模型 API。",
    "tier": "standard"
  },
  {
    "id": "github_models",
    "name": "GitHub Models",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://models.github.ai/inference",
    "model": "openai/gpt-4.1-mini",
    "keyUrl": "https://github.com/settings/tokens",
    "goodAt": [
      "免费",
      "试用"
    ],
    "note": "用 GitHub Token 试用主流模型，有频率限制。",
    "tier": "cheap"
  },
  {
    "id": "cloudflare_ai",
    "name": "Cloudflare Workers AI",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.cloudflare.com/client/v4/accounts/YOUR_ACCOUNT_ID/ai/v1",
    "model": "@cf/meta/llama-3.3-70b-instruct-fp8-fast",
    "keyUrl": "https://dash.cloudflare.com/profile/api-tokens",
    "goodAt": [
      "免费",
      "边缘"
    ],
    "note": "将地址中 YOUR_ACCOUNT_ID 替换为你的 Cloudflare 账户 ID，每日含免费 Neurons 额度。",
    "tier": "cheap"
  },
  {
    "id": "aws_bedrock",
    "name": "AWS Bedrock（兼容网关）",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://bedrock-runtime.us-west-2.amazonaws.com/openai/v1",
    "model": "anthropic.claude-3-7-sonnet-20250219-v1:0",
    "keyUrl": "https://console.aws.amazon.com/bedrock/home#/api-keys",
    "goodAt": [
      "企业",
      "合规"
    ],
    "note": "Bedrock 的 OpenAI 兼容入口，按区域填写地址。",
    "tier": "strong"
  },
  {
    "id": "vertex_ai",
    "name": "Google Vertex AI",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://us-central1-aiplatform.googleapis.com/v1beta1/projects/YOUR_PROJECT/locations/us-central1/endpoints/openapi",
    "model": "google/gemini-2.5-pro",
    "keyUrl": "https://console.cloud.google.com/apis/credentials",
    "goodAt": [
      "企业",
      "长文本"
    ],
    "note": "将 YOUR_PROJECT 替换为你的 GCP 项目 ID，Key 填 OAuth 访问令牌。",
    "tier": "strong"
  },
  {
    "id": "vercel_ai",
    "name": "Vercel AI Gateway",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://ai-gateway.vercel.sh/v1",
    "model": "openai/gpt-4.1-mini",
    "keyUrl": "https://vercel.com/dashboard/ai-gateway",
    "goodAt": [
      "聚合",
      "网关"
    ],
    "note": "Vercel 的统一模型网关。",
    "tier": "standard"
  },
  {
    "id": "replicate",
    "name": "Replicate",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://openai-proxy.replicate.com/v1",
    "model": "meta/meta-llama-3-70b-instruct",
    "keyUrl": "https://replicate.com/account/api-tokens",
    "goodAt": [
      "开源",
      "多模态"
    ],
    "note": "Replicate 的 OpenAI 兼容代理。",
    "tier": "standard"
  },
  {
    "id": "poe_api",
    "name": "Poe API",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.poe.com/v1",
    "model": "Claude-Sonnet-4",
    "keyUrl": "https://poe.com/api_key",
    "goodAt": [
      "聚合",
      "订阅"
    ],
    "note": "用 Poe 订阅积分调用各家模型。",
    "tier": "standard"
  },
  {
    "id": "venice_ai",
    "name": "Venice AI（隐私无日志）",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.venice.ai/api/v1",
    "model": "llama-3.3-70b",
    "keyUrl": "https://venice.ai/settings/api",
    "goodAt": [
      "隐私",
      "开源"
    ],
    "note": "不记录对话日志的推理服务。",
    "tier": "standard"
  },
  {
    "id": "ai21",
    "name": "AI21 Labs (Jamba)",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.ai21.com/studio/v1",
    "model": "jamba-mini",
    "keyUrl": "https://studio.ai21.com/account/api-key",
    "goodAt": [
      "长文本",
      "英文"
    ],
    "note": "Jamba 混合架构，长上下文。",
    "tier": "standard"
  },
  {
    "id": "inception_mercury",
    "name": "Inception Labs (Mercury)",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.inceptionlabs.ai/v1",
    "model": "mercury-coder",
    "keyUrl": "https://platform.inceptionlabs.ai/dashboard/api-keys",
    "goodAt": [
      "极速",
      "代码"
    ],
    "note": "扩散式语言模型，生成速度快。",
    "tier": "standard"
  },
  {
    "id": "scaleway",
    "name": "Scaleway AI（法国/欧洲）",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.scaleway.ai/v1",
    "model": "llama-3.3-70b-instruct",
    "keyUrl": "https://console.scaleway.com/iam/api-keys",
    "goodAt": [
      "欧洲",
      "合规"
    ],
    "note": "欧洲数据驻留的模型服务。",
    "tier": "standard"
  },
  {
    "id": "ovhcloud",
    "name": "OVHcloud AI（欧洲）",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://oai.endpoints.kepler.ai.cloud.ovh.net/v1",
    "model": "Meta-Llama-3_3-70B-Instruct",
    "keyUrl": "https://www.ovh.com/manager/#/public-cloud",
    "goodAt": [
      "欧洲",
      "合规"
    ],
    "note": "OVHcloud AI Endpoints。",
    "tier": "standard"
  },
  {
    "id": "upstage",
    "name": "Upstage Solar（韩国）",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.upstage.ai/v1",
    "model": "solar-pro2",
    "keyUrl": "https://console.upstage.ai/api-keys",
    "goodAt": [
      "韩语",
      "文档"
    ],
    "note": "Solar 系列，擅长文档理解。",
    "tier": "standard"
  },
  {
    "id": "sakura_ai",
    "name": "Sakura AI Engine（日本）",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.ai.sakura.ad.jp/v1",
    "model": "gpt-oss-120b",
    "keyUrl": "https://secure.sakura.ad.jp/cloud/",
    "goodAt": [
      "日语"
    ],
    "note": "日本机房的模型服务。",
    "tier": "standard"
  },
  {
    "id": "abacus_route",
    "name": "Abacus.AI RouteLLM",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://routellm.abacus.ai/v1",
    "model": "route-llm",
    "keyUrl": "https://apps.abacus.ai/chatllm/admin/profile",
    "goodAt": [
      "聚合",
      "路由"
    ],
    "note": "自动在多模型间路由。",
    "tier": "standard"
  },
  {
    "id": "aimlapi",
    "name": "AI/ML API（全球聚合）",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.aimlapi.com/v1",
    "model": "gpt-4o-mini",
    "keyUrl": "https://aimlapi.com/app/keys",
    "goodAt": [
      "聚合",
      "多模型"
    ],
    "note": "一个 Key 调用数百个模型。",
    "tier": "standard"
  },
  {
    "id": "featherless",
    "name": "Featherless AI",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.featherless.ai/v1",
    "model": "Qwen/Qwen2.5-7B-Instruct",
    "keyUrl": "https://featherless.ai/account/api-keys",
    "goodAt": [
      "开源",
      "便宜"
    ],
    "note": "按月订阅的开源模型推理。",
    "tier": "cheap"
  },
  {
    "id": "parasail",
    "name": "Parasail AI",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.parasail.io/v1",
    "model": "parasail-llama-33-70b-fp8",
    "keyUrl": "https://www.saas.parasail.io/keys",
    "goodAt": [
      "开源",
      "便宜"
    ],
    "note": "低价开源模型推理。",
    "tier": "cheap"
  },
  {
    "id": "stepfun",
    "name": "阶跃星辰 StepFun",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.stepfun.com/v1",
    "model": "step-2-mini",
    "keyUrl": "https://platform.stepfun.com/interface-key",
    "goodAt": [
      "中文",
      "多模态"
    ],
    "note": "阶跃星辰 Step 系列。",
    "tier": "standard"
  },
  {
    "id": "yi_01ai",
    "name": "零一万物 Yi",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.lingyiwanwu.com/v1",
    "model": "yi-lightning",
    "keyUrl": "https://platform.lingyiwanwu.com/apikeys",
    "goodAt": [
      "中文"
    ],
    "note": "零一万物 Yi 系列。",
    "tier": "standard"
  },
  {
    "id": "baichuan",
    "name": "百川智能 Baichuan",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.baichuan-ai.com/v1",
    "model": "Baichuan4-Turbo",
    "keyUrl": "https://platform.baichuan-ai.com/console/apikey",
    "goodAt": [
      "中文",
      "医疗"
    ],
    "note": "百川大模型。",
    "tier": "standard"
  },
  {
    "id": "sensetime",
    "name": "商汤日日新 SenseNova",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.sensenova.cn/compatible-mode/v1",
    "model": "SenseChat-5",
    "keyUrl": "https://console.sensecore.cn/aistudio/management/api-key",
    "goodAt": [
      "中文"
    ],
    "note": "商汤日日新兼容接口。",
    "tier": "standard"
  },
  {
    "id": "internlm",
    "name": "书生浦语 InternLM",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://chat.intern-ai.org.cn/api/v1",
    "model": "internlm3-latest",
    "keyUrl": "https://internlm.intern-ai.org.cn/api/tokens",
    "goodAt": [
      "中文",
      "免费",
      "开源"
    ],
    "note": "上海 AI 实验室书生系列，API 免费试用。",
    "tier": "cheap"
  },
  {
    "id": "ppio",
    "name": "派欧云 PPIO",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.ppinfra.com/v3/openai",
    "model": "deepseek/deepseek-v3-0324",
    "keyUrl": "https://ppio.com/settings/key-management",
    "goodAt": [
      "中文",
      "便宜"
    ],
    "note": "国内开源模型推理云。",
    "tier": "cheap"
  },
  {
    "id": "gmicloud",
    "name": "GMI Cloud",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.gmi-serving.com/v1",
    "model": "deepseek-ai/DeepSeek-V3-0324",
    "keyUrl": "https://console.gmicloud.ai",
    "goodAt": [
      "便宜",
      "开源"
    ],
    "note": "GPU 云推理服务。",
    "tier": "cheap"
  },
  {
    "id": "302ai",
    "name": "302.AI（全球聚合）",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.302.ai/v1",
    "model": "gpt-4o-mini",
    "keyUrl": "https://dash.302.ai/apis/list",
    "goodAt": [
      "聚合",
      "中文"
    ],
    "note": "按量付费的全球模型聚合。",
    "tier": "standard"
  },
  {
    "id": "llamacpp_local",
    "name": "llama.cpp Server（本机）",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "http://127.0.0.1:8080/v1",
    "model": "local-gguf",
    "keyUrl": "https://github.com/ggml-org/llama.cpp",
    "goodAt": [
      "本地",
      "免费",
      "gguf"
    ],
    "note": "llama-server 默认端口 8080。",
    "tier": "cheap"
  },
  {
    "id": "vllm_local",
    "name": "vLLM / DeepInfer（本机）",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "http://127.0.0.1:8000/v1",
    "model": "local-vllm",
    "keyUrl": "https://docs.vllm.ai",
    "goodAt": [
      "本地",
      "免费",
      "高吞吐"
    ],
    "note": "vLLM OpenAI 兼容服务默认端口 8000。",
    "tier": "cheap"
  },
  {
    "id": "sglang_local",
    "name": "SGLang（本机）",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "http://127.0.0.1:30000/v1",
    "model": "local-sglang",
    "keyUrl": "https://docs.sglang.ai",
    "goodAt": [
      "本地",
      "免费",
      "高吞吐"
    ],
    "note": "SGLang 服务默认端口 30000。",
    "tier": "cheap"
  },
  {
    "id": "jan_local",
    "name": "Jan AI（本机）",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "http://127.0.0.1:1337/v1",
    "model": "local-jan",
    "keyUrl": "https://jan.ai",
    "goodAt": [
      "本地",
      "免费",
      "隐私"
    ],
    "note": "Jan 本地 API 服务默认端口 1337。",
    "tier": "cheap"
  },
  {
    "id": "requesty",
    "name": "Requesty（聚合路由）",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://router.requesty.ai/v1",
    "model": "",
    "keyUrl": "https://app.requesty.ai/api-keys",
    "goodAt": [
      "聚合",
      "路由"
    ],
    "note": "统一路由网关，模型 ID 形如 provider/model。",
    "tier": "standard"
  },
  {
    "id": "portkey",
    "name": "Portkey（AI 网关）",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.portkey.ai/v1",
    "model": "",
    "keyUrl": "https://app.portkey.ai/api-keys",
    "goodAt": [
      "网关",
      "观测"
    ],
    "note": "AI 网关，模型 ID 以虚拟 Key 配置为准。",
    "tier": "standard"
  },
  {
    "id": "helicone",
    "name": "Helicone（代理观测）",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://ai-gateway.helicone.ai/v1",
    "model": "",
    "keyUrl": "https://us.helicone.ai/settings/api-keys",
    "goodAt": [
      "网关",
      "观测"
    ],
    "note": "带调用观测的代理网关。",
    "tier": "standard"
  },
  {
    "id": "litellm",
    "name": "LiteLLM 网关（自建）",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "http://127.0.0.1:4000/v1",
    "model": "",
    "keyUrl": "https://docs.litellm.ai",
    "goodAt": [
      "网关",
      "自建",
      "本地"
    ],
    "note": "自建 LiteLLM Proxy 默认端口 4000。",
    "tier": "cheap"
  },
  {
    "id": "koboldcpp",
    "name": "KoboldCpp（本机）",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "http://127.0.0.1:5001/v1",
    "model": "local",
    "keyUrl": "https://github.com/LostRuins/koboldcpp",
    "goodAt": [
      "本地",
      "免费",
      "gguf"
    ],
    "note": "KoboldCpp 默认端口 5001。",
    "tier": "cheap"
  },
  {
    "id": "textgen_webui",
    "name": "Text Generation WebUI（本机）",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "http://127.0.0.1:5000/v1",
    "model": "",
    "keyUrl": "https://github.com/oobabooga/text-generation-webui",
    "goodAt": [
      "本地",
      "免费"
    ],
    "note": "启用 --api 后默认端口 5000。",
    "tier": "cheap"
  },
  {
    "id": "localai",
    "name": "LocalAI（本机）",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "http://127.0.0.1:8080/v1",
    "model": "",
    "keyUrl": "https://localai.io",
    "goodAt": [
      "本地",
      "免费"
    ],
    "note": "LocalAI 默认端口 8080。",
    "tier": "cheap"
  },
  {
    "id": "gpt4all",
    "name": "GPT4All（本机）",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "http://127.0.0.1:4891/v1",
    "model": "",
    "keyUrl": "https://www.nomic.ai/gpt4all",
    "goodAt": [
      "本地",
      "免费"
    ],
    "note": "在设置中开启 API Server，默认端口 4891。",
    "tier": "cheap"
  },
  {
    "id": "tabbyapi",
    "name": "TabbyAPI（本机/代码）",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "http://127.0.0.1:5000/v1",
    "model": "",
    "keyUrl": "https://github.com/theroyallab/tabbyAPI",
    "goodAt": [
      "本地",
      "代码",
      "exl2"
    ],
    "note": "ExLlamaV2 推理服务默认端口 5000。",
    "tier": "cheap"
  },
  {
    "id": "runpod",
    "name": "RunPod Serverless",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.runpod.ai/v2/",
    "model": "",
    "keyUrl": "https://www.runpod.io/console/user/settings",
    "goodAt": [
      "自建",
      "gpu"
    ],
    "note": "在地址后补上你的 Endpoint ID 与 /openai/v1。",
    "tier": "standard"
  },
  {
    "id": "azure_ai_foundry",
    "name": "Azure AI Foundry",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://<resource>.services.ai.azure.com/models",
    "model": "",
    "keyUrl": "https://ai.azure.com",
    "goodAt": [
      "企业",
      "合规"
    ],
    "note": "将 <resource> 替换为你的资源名。",
    "tier": "standard"
  },
  {
    "id": "friendliai",
    "name": "FriendliAI",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.friendli.ai/serverless/v1",
    "model": "",
    "keyUrl": "https://friendli.ai/suite/setting/tokens",
    "goodAt": [
      "极速",
      "开源"
    ],
    "note": "Friendli 无服务器推理。",
    "tier": "standard"
  },
  {
    "id": "kluster",
    "name": "kluster.ai",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.kluster.ai/v1",
    "model": "",
    "keyUrl": "https://platform.kluster.ai/apikeys",
    "goodAt": [
      "便宜",
      "批量"
    ],
    "note": "低价批量推理服务。",
    "tier": "cheap"
  },
  {
    "id": "nineteen_ai",
    "name": "Nineteen AI",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.nineteen.ai/v1",
    "model": "",
    "keyUrl": "https://nineteen.ai/app/api",
    "goodAt": [
      "免费",
      "去中心化"
    ],
    "note": "去中心化推理网络，有免费额度。",
    "tier": "cheap"
  },
  {
    "id": "targon",
    "name": "Targon",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.targon.com/v1",
    "model": "",
    "keyUrl": "https://targon.com/settings",
    "goodAt": [
      "免费",
      "去中心化"
    ],
    "note": "去中心化推理网络。",
    "tier": "cheap"
  },
  {
    "id": "dashscope_intl",
    "name": "阿里云百炼（国际站）",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://dashscope-intl.aliyuncs.com/compatible-mode/v1",
    "model": "qwen-plus",
    "keyUrl": "https://modelstudio.console.alibabacloud.com/?tab=playground#/api-key",
    "goodAt": [
      "多语言",
      "海外"
    ],
    "note": "阿里云国际站 Model Studio。",
    "tier": "standard"
  },
  {
    "id": "zhipu_intl",
    "name": "智谱 Z.ai（国际站）",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.z.ai/api/paas/v4",
    "model": "glm-4.5-flash",
    "keyUrl": "https://z.ai/manage-apikey/apikey-list",
    "goodAt": [
      "多语言",
      "海外"
    ],
    "note": "智谱国际站。",
    "tier": "standard"
  },
  {
    "id": "minimax_intl",
    "name": "MiniMax（国际站）",
    "wire": "chat",
    "openaiCompat": true,
    "baseUrl": "https://api.minimax.io/v1",
    "model": "MiniMax-M1",
    "keyUrl": "https://www.minimax.io/platform/user-center/basic-information/interface-key",
    "goodAt": [
      "多语言",
      "海外",
      "长文本"
    ],
    "note": "MiniMax 国际站。",
    "tier": "standard"
  }
])json";

// Takes one argument, the id that was asked for. It is filled through fmt::runtime, so a wrong
// number of placeholders is not caught at compile time but throws when the message is built.
constexpr std::string_view kUnknownPresetText = "找不到模型供应商预设：{}";
// Takes the row's display name, not its id. It is used when neither the caller nor the catalogue
// supplies an address.
constexpr std::string_view kNoBaseUrlText = "{} 没有默认固定地址，安装时请填写兼容网关 Base URL";

// Treats a missing value, an empty one and one made of whitespace alike, so a form field left
// empty means "use the preset's value" and not "set it to nothing". Callers may dereference the
// optional only after this has returned false.
bool is_blank(const std::optional<std::string>& s) {
    // The order matters: the presence test comes first, since dereferencing an empty optional is
    // undefined behaviour.
    return !s || util::trim(*s).empty();
}

// Removes every slash at the end, not just one, so that paths can be appended with a single slash
// of their own. The string is taken by value and shortened in place, which leaves the caller's
// copy alone. An empty string comes back empty.
std::string strip_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// A base that reaches Ollama's native port without the OpenAI-compatible
// path would make the first chat call answer 404.
std::string with_ollama_v1(std::string base) {
    // Keeps the function repeatable: its own result ends in "/v1" and comes back unchanged. The
    // test looks only at the very end, so the caller must strip trailing slashes first; with
    // "/v1/" it would miss the match and the path would be added a second time.
    if (base.size() >= 3 && base.ends_with("/v1")) return base;
    // A base that ends right after port 11434 gains the path here, for example the one of the
    // codex_oss_ollama row, whereas the ollama row already carries it and never gets this far.
    return base + "/v1";
}

}  // namespace

// The pointer parameter has no name and is never read; its type alone selects this overload among
// the json_record functions. A caller can therefore ask for the record without having an item.
const json::Record<ProviderCatalogItem>& json_record(const ProviderCatalogItem*) {
    // Ties each JSON key to a member of the struct. The keys must match the catalogue text above
    // letter by letter, and a new field needs an entry here as well as in the struct. Only id and
    // name are listed as required; a row without "wire" counts as "chat" and one without
    // "openaiCompat" as true. The static is built on the first call, and C++ makes that
    // initialisation thread-safe.
    static const json::Record<ProviderCatalogItem> r(
        "ProviderCatalogItem",
        {
            json::required("id", &ProviderCatalogItem::id),
            json::required("name", &ProviderCatalogItem::name),
            json::defaulted("wire", &ProviderCatalogItem::wire, std::string("chat")),
            json::defaulted("openaiCompat", &ProviderCatalogItem::openaiCompat, true),
            json::defaulted("baseUrl", &ProviderCatalogItem::baseUrl),
            json::defaulted("model", &ProviderCatalogItem::model),
            json::defaulted("keyUrl", &ProviderCatalogItem::keyUrl),
            json::defaulted("goodAt", &ProviderCatalogItem::goodAt),
            json::defaulted("note", &ProviderCatalogItem::note),
            json::defaulted("tier", &ProviderCatalogItem::tier),
        });
    // Returning a reference is fine because the static lives until the program ends, so callers
    // may hold on to it.
    return r;
}

// Hands out a copy of the rows on every call, so a caller may sort or edit its list without
// changing what others see. The price is that the whole catalogue is copied each time; code that
// needs many lookups should call it once and keep the result, as preset_profile allows by taking
// the rows as a parameter.
std::vector<ProviderCatalogItem> provider_catalog_rows() {
    // The lambda runs only for the first caller. Should two threads arrive together, the language
    // makes the second wait until the list is complete.
    static const std::vector<ProviderCatalogItem> rows = [] {
        // Reads the whole array in one go. The result tells success from failure, so a single row
        // that cannot be read costs the entire list and not just that row.
        auto read = json::read_text<std::vector<ProviderCatalogItem>>(kCatalogText);
        // A failed read becomes an empty list and raises no error here. As the static is never
        // rebuilt, it stays empty for the life of the process, and each install then fails with
        // the unknown-preset message. After editing the catalogue text, an empty list is the sign
        // to look for.
        return read ? std::move(*read) : std::vector<ProviderCatalogItem>{};
    }();
    // The static is const and stays behind; the return value is a fresh vector.
    return rows;
}

// Writes the parsed rows back to JSON and does not pass the catalogue text through, so values
// filled in by the record's defaults are part of what the caller gets.
json::Json provider_catalog_json() {
    // Starting from an explicit array keeps the result an array even when there are no rows, so a
    // reader that loops over it needs no special case.
    json::Json out = json::Json::array();
    // The loop runs over the temporary copy that the call returns; the range-for keeps that copy
    // alive until the last row is written. Rows keep the order of the catalogue text.
    for (const auto& row : provider_catalog_rows()) out.push_back(json::write_value(row));
    return out;
}

// Builds a profile from one row without touching the disk, the secret store or the shared model
// list, so it can be called to check input. Blank overrides fall back to the row. It fails in two
// cases, an unknown id and an address that is blank after both sources were tried. The steps build
// on each other: the address must be settled before the kind, and the kind before the address gets
// its final form.
Result<ModelProfile> preset_profile(const std::vector<ProviderCatalogItem>& rows,
                                    const std::string& preset_id,
                                    const std::optional<std::string>& base_url_override,
                                    const std::optional<std::string>& model_override) {
    // Ids are compared exactly, including case. If two rows shared an id, the first in the list
    // would win and the second could never be installed.
    auto row = std::find_if(rows.begin(), rows.end(),
                            [&](const ProviderCatalogItem& r) { return r.id == preset_id; });
    // The end iterator must be ruled out before the row is read below. The message names the id as
    // it was passed in.
    if (row == rows.end()) return fail(fmt::format(fmt::runtime(kUnknownPresetText), preset_id));

    // Takes the override as typed, with surrounding blanks still on it; trimming follows when the
    // address is stored. The override replaces the whole address and is not joined to the row's
    // own, so for a row like runpod, whose address is only a beginning, the user has to give the
    // full one.
    const std::string base = is_blank(base_url_override) ? row->baseUrl : *base_url_override;
    const std::string model = is_blank(model_override) ? row->model : *model_override;
    // Catches rows without an address of their own, such as openai_compat, xunfei or azure_openai,
    // when the user gave none either. Testing the chosen value and not the override alone lets the
    // remaining rows install without any input.
    if (util::trim(base).empty()) return fail(fmt::format(fmt::runtime(kNoBaseUrlText), row->name));

    // Decided from the id, the wire and the address together, as a first-match chain. The order is
    // part of the rule: the port tests look at the address after the override, so they can outrank
    // the wire format that the row declares.
    std::string kind;
    // One match out of three is enough. With the openai_compat row and an override on port 8188,
    // neither id nor wire fits, but the port does, and the profile becomes a ComfyUI one. Moving
    // the comfyui row to another port changes nothing, because its id already matches.
    if (row->id == "comfyui" || row->wire == "image" || base.find(":8188") != std::string::npos) {
        // The streaming call compares a candidate's kind with this exact text to start an image
        // job instead of a chat request, so the spelling must stay the same in both places.
        kind = "comfyui";
    } else if (row->id == "ollama" || base.find("11434") != std::string::npos) {
        // The id keeps the ollama row here even when the user moves it to another port. The port
        // brings in other rows: codex_oss_ollama has the wire "agent" but an address on 11434, so
        // it ends up here and has "/v1" added below.
        kind = "ollama";
    } else if (row->wire == "anthropic") {
        // Only the anthropic row has this wire. It is tested after both port rules, so an override
        // on port 8188 or 11434 would give that row a different kind.
        kind = "anthropic";
    } else {
        // Takes whatever is left, which includes the "agent" rows: codex_cli, given an ordinary
        // address by the user, becomes a profile of this kind. The openaiCompat flag of the row
        // plays no part in the choice, so xunfei with a gateway address lands here too.
        kind = "openai";
    }

    // Nothing about keys is set in this function. The installer fills in the key flags afterwards,
    // once a new key has been stored.
    ModelProfile p;
    // The id follows from the preset alone, for example "preset-groq". That is how a second
    // install finds the first one and replaces it. It also means one profile per preset:
    // installing openai_compat twice with different addresses leaves only the later one.
    p.id = "preset-" + preset_id;
    // The display name from the catalogue, which is the same on every install; a name changed by
    // the user is overwritten by a re-install.
    p.name = row->name;
    p.kind = kind;
    // Trimming has to come first. With a slash followed by a space at the end, stripping first
    // would stop at the space and leave the slash in place. The runpod row shows the usual case:
    // its address ends in "/v2/" and is stored ending in "/v2".
    p.base_url = strip_trailing_slashes(util::trim(base));
    // Needs the address without trailing slashes. An override ending in "/v1/" has become "/v1" by
    // now and is left alone; in the other order it would end up with the path twice. Other kinds
    // keep their path exactly as given, since their version paths differ, for example
    // "/api/paas/v4" for zhipu.
    if (kind == "ollama") p.base_url = with_ollama_v1(p.base_url);
    // Only blanks are removed. Slashes and colons are part of many model names, such as
    // "Qwen/Qwen2.5-7B-Instruct" or names ending in ":free", so the address clean-up must not be
    // used here.
    p.model = util::trim(model);
    // Keeps the model name from being empty. The lmstudio row without an override is stored with
    // "default"; a user who has a certain model in mind must pass its id.
    if (p.model.empty()) p.model = "default";
    // Copied as text without a check, so a tier written into the catalogue reaches the profile
    // just as it stands there.
    p.tier = row->tier;
    // The catalogue holds no prices, so each preset starts with a rate of zero, whether the
    // service is local or paid. A re-install sets it back to zero.
    p.cost_per_1k_usd = 0;
    // One starting value for all presets, whatever the provider. The f suffix keeps it a float, so
    // no double is narrowed.
    p.temperature = 0.3f;
    // A newly installed preset does not make itself the active model. When the profile already
    // exists, the installer puts the earlier value back before it replaces the entry.
    p.active = false;
    return p;
}

// Installs a preset or refreshes an earlier install of it, and returns the complete model list as
// it stands afterwards. The order is check, key, flags, list, file; a step that fails ends the
// call, and the later ones do not run.
Result<std::vector<ModelProfile>> install_provider_preset(
    core::AppState& state, const std::string& preset_id, const std::optional<std::string>& api_key,
    const std::optional<std::string>& base_url_override,
    const std::optional<std::string>& model_override) {
    // Comes before anything is changed, so an unknown id or a missing address leaves the key
    // store, the list and the file as they were.
    ModelProfile profile =
        TRY(preset_profile(provider_catalog_rows(), preset_id, base_url_override, model_override));
    // A blank key means "no change": this function then stores nothing and clears nothing, so a
    // user can re-install to change the model without typing the key again, and local services
    // need none. The slot is derived from the finished profile, which is why the profile has to be
    // built first. If storing fails, the list is not touched.
    if (!is_blank(api_key))
        TRY_VOID(core::store_key(state.secrets, core::model_key_slot(profile), *api_key));
    // Has to follow the store above, so that a key given in this very call is already there when
    // the profile's flags are set. It also runs without a new key, because the profile was built
    // from the catalogue and knows nothing of one stored earlier.
    core::set_key_flags(state.secrets, profile);

    // Held from the search to the return. If it were released in between, two installs of the same
    // preset could both find no entry and both append one, or the saved file could differ from the
    // list handed back. The key work is done before this point, so the lock does not cover it.
    auto models = state.models.lock();
    // Compares the "preset-" ids, so a profile with another id is never replaced, even if it
    // points to the same address and model.
    auto same = std::find_if(models->begin(), models->end(),
                             [&](const ModelProfile& p) { return p.id == profile.id; });
    // The old entry is replaced as a whole, at its old position in the list. Address, model, price
    // and temperature go back to the preset's values or to the overrides of this call; nothing but
    // the active flag is carried over.
    if (same != models->end()) {
        // A re-install refreshes the settings, not the user's choice of default.
        profile.active = same->active;
        *same = profile;
    } else {
        // A new entry goes to the end, so the order of the existing profiles stays as it was.
        // Growing the vector may invalidate the iterator from the search, which is not used again
        // after this.
        models->push_back(profile);
    }
    // Writes the whole list, not just the changed entry, and does so while the lock is held, so
    // two saves cannot overtake each other here. A failed write is reported to the caller as the
    // result of the install.
    TRY_VOID(save_models_file(state.data_dir, *models));
    // The copy for the caller is made before the guard is destroyed at the end of the function, so
    // it shows exactly the state that was just saved, and the caller can read it without a lock.
    return *models;
}

}  // namespace tq::gateway
