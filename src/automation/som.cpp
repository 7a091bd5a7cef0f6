#include "automation/som.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "automation/page_wait_seam.hpp"
#include "core/log.hpp"
#include "core/shell_hooks.hpp"
#include "platform/owned_child.hpp"

namespace tq::automation {

namespace fs = std::filesystem;
using json::Json;

const json::Record<SomElement>& json_record(const SomElement*) {
    static const json::Record<SomElement> r("SomElement", {
        json::required("markId", &SomElement::markId),
        json::required("tag", &SomElement::tag),
        json::required("role", &SomElement::role),
        json::required("text", &SomElement::text),
        json::required("placeholder", &SomElement::placeholder),
        json::required("href", &SomElement::href),
        json::required("x", &SomElement::x),
        json::required("y", &SomElement::y),
        json::required("width", &SomElement::width),
        json::required("height", &SomElement::height),
    });
    return r;
}

const json::Record<BrowserSnapshot>& json_record(const BrowserSnapshot*) {
    static const json::Record<BrowserSnapshot> r("BrowserSnapshot", {
        json::defaulted("open", &BrowserSnapshot::open),
        json::defaulted("running", &BrowserSnapshot::running),
        json::defaulted("visibleWindow", &BrowserSnapshot::visibleWindow),
        json::defaulted("url", &BrowserSnapshot::url),
        json::defaulted("title", &BrowserSnapshot::title),
        json::defaulted("screenshotDataUrl", &BrowserSnapshot::screenshotDataUrl),
        json::defaulted("elements", &BrowserSnapshot::elements),
        json::defaulted("hasPasswordField", &BrowserSnapshot::hasPasswordField),
        json::defaulted("iframeCount", &BrowserSnapshot::iframeCount),
        json::defaulted("viewportWidth", &BrowserSnapshot::viewportWidth),
        json::defaulted("viewportHeight", &BrowserSnapshot::viewportHeight),
        json::defaulted("note", &BrowserSnapshot::note),
        json::defaulted("pageExcerpt", &BrowserSnapshot::pageExcerpt),
    });
    return r;
}

OwnedBrowser::OwnedBrowser(OwnedBrowser&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), temp_profile_(std::move(o.temp_profile_)) {
    o.temp_profile_.clear();
}

OwnedBrowser& OwnedBrowser::operator=(OwnedBrowser&& o) noexcept {
    if (this != &o) {
        end();
        pid_ = std::exchange(o.pid_, -1);
        temp_profile_ = std::move(o.temp_profile_);
        o.temp_profile_.clear();
    }
    return *this;
}

bool OwnedBrowser::exited() const { return pid_ <= 0 || platform::peek_exit_code(pid_).has_value(); }

void OwnedBrowser::end() {
    if (pid_ > 0) platform::end_owned_child(std::exchange(pid_, -1));
    // The throw-away profile goes only once nothing writes to it any more.
    if (!temp_profile_.empty()) {
        std::error_code ec;
        fs::remove_all(temp_profile_, ec);
        temp_profile_.clear();
    }
}

namespace {

constexpr size_t kMaxFrameWorlds = 10;
constexpr size_t kMaxFrameTargets = 6;
constexpr int kSomTargetListSeconds = 2;

// Shared by the marking and the light script: title, url, viewport.
constexpr std::string_view kMarkingScript = R"JS((function(START){
const MAX=60,SEL='a,button,input:not([type="password"]),textarea,select,[role="button"],[role="link"],[role="tab"],[role="menuitem"],[role="checkbox"],[role="switch"],[tabindex]:not([tabindex="-1"]),[contenteditable="true"],[onclick]';
document.querySelectorAll('.tavro-som-badge').forEach(function(b){b.remove();});
document.querySelectorAll('[data-tavro-som]').forEach(function(e){e.removeAttribute('data-tavro-som');});
var n=START,pw=0,out=[],H=(window.innerHeight||820)*1.5;
function cut(s,k){s=String(s||'');var a=Array.from(s);return a.length>k?a.slice(0,k).join(''):s;}
function lab(e){return String(e.innerText||e.getAttribute('aria-label')||e.getAttribute('title')||e.getAttribute('data-tooltip')||'').trim();}
function collect(root,seen,list){
 root.querySelectorAll(SEL).forEach(function(e){if(!seen.has(e)){seen.add(e);list.push(e);}});
 root.querySelectorAll('span,div,label,li').forEach(function(e){
  if(list.length>90||seen.has(e))return;
  var w=e.ownerDocument.defaultView||window;
  if(w.getComputedStyle(e).cursor!=='pointer')return;
  if(e.querySelector('a,button,input,textarea,select'))return;
  var l=Array.from(lab(e)).length;if(l<1||l>40)return;
  seen.add(e);list.push(e);});
 root.querySelectorAll('*').forEach(function(e){if(e.shadowRoot)collect(e.shadowRoot,seen,list);});
}
function label(e){
 var t=e.innerText||e.value||e.getAttribute('aria-label')||e.getAttribute('title')||e.getAttribute('data-tooltip')||'';
 if(!String(t).trim()){var i=e.querySelector&&e.querySelector('img[alt]');if(i)t=i.getAttribute('alt');}
 if(!String(t||'').trim()){var s=e.querySelector&&e.querySelector('svg title');if(s)t=s.textContent;}
 return cut(String(t||'').trim(),80);
}
function scan(doc,ox,oy,depth,prefix){
 if(!doc||depth>4)return;
 var list=[];collect(doc,new Set(),list);
 pw+=doc.querySelectorAll('input[type="password"]').length;
 for(var i=0;i<list.length;i++){
  if(n>MAX)break;
  var e=list[i],r=e.getBoundingClientRect(),left=r.left+ox,top=r.top+oy,bottom=r.bottom+oy;
  if(r.width<6||r.height<6||bottom<0||top>H)continue;
  var cs=(e.ownerDocument.defaultView||window).getComputedStyle(e);
  if(cs.visibility==='hidden'||cs.display==='none'||cs.opacity==='0')continue;
  if(depth===0)e.setAttribute('data-tavro-som',String(n));
  var b=document.createElement('div');b.className='tavro-som-badge';b.textContent=String(n);
  b.style.cssText='position:fixed;left:'+Math.max(0,Math.round(left))+'px;top:'+Math.max(0,Math.round(top))+'px;z-index:2147483647;background:#d92d20;color:#fff;font:700 11px/1 monospace;padding:2px 4px;border-radius:3px;pointer-events:none;box-shadow:0 1px 3px rgba(0,0,0,.45)';
  (document.body||document.documentElement).appendChild(b);
  var t=label(e);if(prefix&&t)t=prefix+t;
  out.push({markId:n,tag:e.tagName.toLowerCase(),role:e.getAttribute('role')||e.getAttribute('type')||'',text:t,
   placeholder:cut(e.getAttribute('placeholder'),60),href:cut(e.getAttribute('href'),120),
   x:Math.round(left+r.width/2),y:Math.round(top+r.height/2),width:Math.round(r.width),height:Math.round(r.height)});
  n++;
 }
 var fr=doc.querySelectorAll('iframe');
 for(var j=0;j<fr.length;j++){
  if(n>MAX)break;
  var f=fr[j],fb=f.getBoundingClientRect(),d=null;
  try{d=f.contentDocument;}catch(x){d=null;}
  if(!d||fb.width<=10||fb.height<=10)continue;
  scan(d,ox+fb.left,oy+fb.top,depth+1,'[iframe] ');
 }
}
scan(document,0,0,0,'');
var ifr=[];
document.querySelectorAll('iframe').forEach(function(f){
 var r=f.getBoundingClientRect();if(r.width<=10||r.height<=10)return;
 var so=false;try{so=!!f.contentDocument;}catch(x){so=false;}
 ifr.push({src:f.src||f.getAttribute('src')||'',name:f.name||'',sameOrigin:so,left:Math.round(r.left),top:Math.round(r.top)});
});
var text=(document.body&&document.body.innerText)||'';
if(text.trim().length<400){document.querySelectorAll('*').forEach(function(e){if(e.shadowRoot)text+='\n'+(e.shadowRoot.innerText||e.shadowRoot.textContent||'');});}
text=text.replace(/\n{2,}/g,'\n').trim();text=cut(text,6000);
return JSON.stringify({title:document.title||'',url:location.href,vw:window.innerWidth||1200,vh:window.innerHeight||820,
 pageText:text,passwordFields:pw,iframes:ifr,elements:out});
}))JS";

constexpr std::string_view kLightScript = R"JS((function(){
document.querySelectorAll('.tavro-som-badge').forEach(function(b){b.remove();});
var ifr=[];document.querySelectorAll('iframe').forEach(function(f){var r=f.getBoundingClientRect();
 ifr.push({src:f.src||'',name:f.name||'',left:Math.round(r.left),top:Math.round(r.top)});});
var text=((document.body&&document.body.innerText)||'').replace(/\n{2,}/g,'\n').trim();
text=Array.from(text).slice(0,6000).join('');
return JSON.stringify({title:document.title||'',url:location.href,vw:window.innerWidth||1200,vh:window.innerHeight||820,
 pageText:text,passwordFields:document.querySelectorAll('input[type="password"]').length,iframes:ifr,elements:[]});
})())JS";

constexpr std::string_view kReadyScript = R"JS((function(){
var b=document.body,t=b?(b.innerText||'').trim():'',fr=document.querySelectorAll('iframe'),ok=true;
fr.forEach(function(f){try{var d=f.contentDocument;if(d&&!(d.readyState==='complete'&&d.body&&d.body.childElementCount>0))ok=false;}catch(x){}});
return JSON.stringify({r:document.readyState,c:document.querySelectorAll('a,button,input,textarea,select').length,
 t:t.length,f:fr.length,frReady:ok,l:t.indexOf('加载中')>=0||t.indexOf('Loading')>=0});
})())JS";

// The page script's JSON text out of an evaluation reply.
std::string result_text(const Json& reply) { return evaluated_text(reply).value_or("{}"); }

std::optional<int64_t> int_member(const Json& o, std::string_view key) {
    if (!o.is_object()) return std::nullopt;
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
}

std::string text_member(const Json& o, std::string_view key, std::string_view fallback = "") {
    if (o.is_object())
        if (auto it = o.find(key); it != o.end() && it->is_string()) return it->get<std::string>();
    return std::string(fallback);
}

struct CollectedFrame {
    std::string id;
    std::string url;
    std::string name;
};

void collect_frames(const Json& node, std::vector<CollectedFrame>& out) {
    if (!node.is_object()) return;
    auto children = node.find("childFrames");
    if (children == node.end() || !children->is_array()) return;
    for (const auto& child : *children) {
        if (!child.is_object()) continue;
        if (auto f = child.find("frame"); f != child.end() && f->is_object()) {
            CollectedFrame cf{text_member(*f, "id"), text_member(*f, "url"), text_member(*f, "name")};
            if (!cf.id.empty() && cf.url != "about:blank") out.push_back(std::move(cf));
        }
        collect_frames(child, out);
    }
}

struct Merge {
    std::vector<SomElement>& elements;
    std::unordered_map<uint32_t, SomMarkPoint>& points;
    uint32_t& next;
    uint64_t& passwords;
};

// Marks of a frame the top document cannot reach: read leniently and
// renumbered after the marks already listed.
bool merge_frame_marks(const std::string& text, int64_t ox, int64_t oy, int64_t context, Merge m) {
    auto parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return false;
    if (!parsed.is_object()) return true;
    if (auto p = parsed.find("passwordFields"); p != parsed.end() && p->is_number_unsigned())
        m.passwords += p->get<uint64_t>();
    auto list = parsed.find("elements");
    if (list == parsed.end() || !list->is_array()) return true;
    for (const auto& e : *list) {
        if (m.next > kMaxMarks) break;
        auto x = static_cast<int32_t>(int_member(e, "x").value_or(0) + ox);
        auto y = static_cast<int32_t>(int_member(e, "y").value_or(0) + oy);
        std::string text_value = text_member(e, "text");
        SomElement el{m.next,
                      text_member(e, "tag", "div"),
                      text_member(e, "role", "iframe"),
                      text_value.empty() ? "[iframe]" : "[iframe] " + text_value,
                      text_member(e, "placeholder"),
                      text_member(e, "href"),
                      x,
                      y,
                      static_cast<int32_t>(int_member(e, "width").value_or(20)),
                      static_cast<int32_t>(int_member(e, "height").value_or(20))};
        m.points[m.next] = SomMarkPoint{x, y, context};
        m.elements.push_back(std::move(el));
        ++m.next;
    }
    return true;
}

std::string snapshot_note(size_t elements, uint64_t passwords, uint64_t iframes) {
    if (passwords > 0 || iframes > 0)
        return fmt::format(
            "Set-of-Mark 已标注 {} 个可交互元素（检测到 {} 个密码框、{} 个 iframe，密码框已跳过并已在右侧「沙箱浏览器」面板实时显示，用户可直接点击右侧画面登录）",
            elements, passwords, iframes);
    return fmt::format("Set-of-Mark 已标注 {} 个可交互元素（自动跳过密码框，已在右侧沙箱浏览器同步展示）", elements);
}

bool frame_matches(const Json& entry, const CollectedFrame& frame) {
    std::string src = text_member(entry, "src");
    std::string name = text_member(entry, "name");
    return (!src.empty() && frame.url.find(src) != std::string::npos) || (!frame.name.empty() && name == frame.name);
}

// Finds the iframe entry a frame belongs to, for its offset. Frames the top
// document reached itself are left out, or their marks would come twice.
const Json* entry_for_frame(const Json& iframes, const std::vector<const Json*>& cross, const CollectedFrame& frame,
                            size_t& position) {
    for (const Json* e : cross) {
        if (frame_matches(*e, frame)) {
            ++position;
            return e;
        }
    }
    for (const auto& e : iframes)
        if (e.is_object() && e.value("sameOrigin", false) && frame_matches(e, frame)) return nullptr;
    const size_t at = position++;
    return at < cross.size() ? cross[at] : nullptr;
}

}  // namespace

Json evaluate_params(std::string_view expression, bool by_value) {
    Json p = Json::object({{"expression", expression}});
    if (by_value) p["returnByValue"] = true;
    return p;
}

std::optional<std::string> evaluated_text(const Json& reply) {
    if (reply.is_object())
        if (auto r = reply.find("result"); r != reply.end() && r->is_object())
            if (auto v = r->find("value"); v != r->end() && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

std::string marking_script(uint32_t first_mark) { return fmt::format("{}({})", kMarkingScript, first_mark); }

BrowserSnapshot closed_browser_snapshot() {
    BrowserSnapshot s;
    s.note = "右侧沙箱浏览器尚未打开，可输入网址点击「前往」或由对话中自动打开。";
    return s;
}

Json serialize_browser_snapshot(const BrowserSnapshot& snapshot) { return json::write_value(snapshot); }
Json serialize_som_elements(const std::vector<SomElement>& elements) { return json::write_value(elements); }

void emit_browser_snapshot(const BrowserSnapshot& snapshot) {
    (void)core::emit_event("browser:snapshot", serialize_browser_snapshot(snapshot));
}

void emit_progress_snapshot(const SandboxBrowserSession* session, std::string_view url, std::string_view note) {
    BrowserSnapshot s = closed_browser_snapshot();
    s.open = true;
    s.running = true;
    s.note = std::string(note);
    if (!session) {
        s.url = std::string(url);
        s.title = "正在打开页面…";
    } else {
        s.url = url.empty() ? session->url : std::string(url);
        s.title = session->title;
        s.screenshotDataUrl = session->screenshotDataUrl;
        s.elements = session->elements;
        s.pageExcerpt = session->pageExcerpt;
        s.iframeCount = session->iframeCount;
        s.viewportWidth = session->viewportWidth;
        s.viewportHeight = session->viewportHeight;
        s.visibleWindow = session->visibleWindow;
        s.hasPasswordField = session->hasPasswordField;
    }
    emit_browser_snapshot(s);
}

namespace {
std::atomic<size_t> g_page_waits_run_out{0};
}  // namespace

size_t page_waits_run_out() { return g_page_waits_run_out.load(std::memory_order_relaxed); }

void wait_frames_ready_script(CdpClient& client, const std::function<bool()>& ended,
                              const std::function<bool()>& committed) {
    std::optional<int64_t> previous_t;
    for (int poll = 0; poll <= 20; ++poll) {
        std::this_thread::sleep_for(std::chrono::milliseconds(poll == 0 ? 400 : 300));
        if (ended && ended()) return;
        if (committed && !committed()) continue;
        auto reply = cdp_call(client, "Runtime.evaluate", evaluate_params(kReadyScript));
        if (!reply) continue;
        auto r = result_text(*reply);
        auto v = Json::parse(r, nullptr, false);
        if (v.is_discarded()) continue;
        if (!v.is_object()) {
            previous_t = 0;
            continue;
        }
        const bool complete =
            text_member(v, "r") == "complete" && !(v.contains("frReady") && v["frReady"] == false);
        auto t_value = v.find("t");
        int64_t t = t_value != v.end() && t_value->is_number_unsigned() ? t_value->get<int64_t>() : 0;
        const bool stable = previous_t && *previous_t == t;
        previous_t = t;
        if (!complete) continue;
        auto l = v.find("l");
        if (l != v.end() && *l == true && poll < 20) continue;
        const int64_t c = int_member(v, "c").value_or(0);
        const int64_t f = int_member(v, "f").value_or(0);
        if ((c > 0 && stable && (t > 300 || poll >= 6)) || poll > 19 || (f > 0 && poll >= 3)) {
            if (poll > 19) g_page_waits_run_out.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    g_page_waits_run_out.fetch_add(1, std::memory_order_relaxed);
}

Result<BrowserSnapshot> snapshot_page(SandboxBrowserSession& session, CdpClient& client, bool mark) {
    auto reply = TRY(cdp_call(client, "Runtime.evaluate", evaluate_params(mark ? marking_script(1) : std::string(kLightScript))));
    auto page = Json::parse(result_text(reply), nullptr, false);
    if (page.is_discarded()) page = Json::object();

    std::string title = text_member(page, "title");
    std::string excerpt = core::redact_secrets(text_member(page, "pageText"));
    std::string url = text_member(page, "url", session.url);
    int32_t vw = kDefaultViewportWidth;
    int32_t vh = kDefaultViewportHeight;
    if (page.is_object()) {
        vw = static_cast<int32_t>(std::clamp<int64_t>(int_member(page, "vw").value_or(1200), 320, 3840));
        vh = static_cast<int32_t>(std::clamp<int64_t>(int_member(page, "vh").value_or(820), 240, 2160));
    }
    std::vector<SomElement> elements;
    if (page.is_object())
        if (auto list = page.find("elements"); list != page.end())
            if (auto read = json::read_value<std::vector<SomElement>>(*list)) elements = std::move(*read);
    uint64_t passwords = 0;
    if (page.is_object())
        if (auto p = page.find("passwordFields"); p != page.end() && p->is_number_unsigned())
            passwords = p->get<uint64_t>();
    Json iframes = Json::array();
    if (page.is_object())
        if (auto f = page.find("iframes"); f != page.end() && f->is_array()) iframes = *f;

    std::unordered_map<uint32_t, SomMarkPoint> points;
    uint32_t next = 1;
    for (const auto& e : elements) {
        points[e.markId] = SomMarkPoint{e.x, e.y, std::nullopt};
        next = std::max(next, e.markId + 1);
    }
    std::vector<const Json*> cross;
    for (const auto& f : iframes)
        if (!(f.is_object() && f.contains("sameOrigin") && f["sameOrigin"] == true)) cross.push_back(&f);

    std::vector<CollectedFrame> frames;
    if (mark && !cross.empty()) {
        if (auto tree = cdp_call(client, "Page.getFrameTree", Json::object()); tree && tree->is_object())
            if (auto ft = tree->find("frameTree"); ft != tree->end()) collect_frames(*ft, frames);
    }
    uint64_t iframe_count = std::max<uint64_t>(iframes.size(), frames.size());

    Merge merge{elements, points, next, passwords};
    std::vector<std::string> done_urls;
    size_t position = 0;
    for (size_t i = 0; i < frames.size() && i < kMaxFrameWorlds; ++i) {
        if (next > kMaxMarks) break;
        const Json* entry = entry_for_frame(iframes, cross, frames[i], position);
        if (!entry) continue;
        auto world = cdp_call(client, "Page.createIsolatedWorld",
                              Json::object({{"frameId", frames[i].id}, {"worldName", "tavro_som"}}));
        if (!world) continue;
        auto ctx = int_member(*world, "executionContextId");
        if (!ctx) continue;
        auto evaluated = cdp_call(client, "Runtime.evaluate",
                                  Json::object({{"expression", marking_script(next)},
                                                {"contextId", *ctx},
                                                {"returnByValue", true}}));
        if (!evaluated) continue;
        if (merge_frame_marks(result_text(*evaluated), int_member(*entry, "left").value_or(0),
                              int_member(*entry, "top").value_or(0), *ctx, merge))
            done_urls.push_back(frames[i].url);
    }

    if (mark && !cross.empty() && next <= kMaxMarks) {
        CdpClient browser = cdp_session(session.page, "");
        auto listed = cdp_call(browser, "Target.getTargets", Json::object(), kSomTargetListSeconds);
        if (listed && listed->is_object() && listed->contains("targetInfos") && (*listed)["targetInfos"].is_array()) {
            size_t seen = 0;
            for (const auto& t : (*listed)["targetInfos"]) {
                if (seen >= kMaxFrameTargets || next > kMaxMarks) break;
                if (text_member(t, "type") != "iframe") continue;
                ++seen;
                std::string turl = text_member(t, "url");
                std::string target_id = text_member(t, "targetId");
                if (turl.empty() || target_id.empty()) continue;
                if (std::find(done_urls.begin(), done_urls.end(), turl) != done_urls.end()) continue;
                const Json* entry = cross.front();
                for (const Json* e : cross) {
                    std::string src = text_member(*e, "src");
                    if (!src.empty() && (turl.find(src) != std::string::npos || src.find(turl) != std::string::npos)) {
                        entry = e;
                        break;
                    }
                }
                auto frame_client = cdp_attach(session.page, target_id);
                if (!frame_client) continue;
                auto evaluated = cdp_call(*frame_client, "Runtime.evaluate", evaluate_params(marking_script(next)));
                cdp_detach(*frame_client);
                if (evaluated)
                    merge_frame_marks(result_text(*evaluated), int_member(*entry, "left").value_or(0),
                                      int_member(*entry, "top").value_or(0), 1, merge);
            }
        }
    }

    std::string screenshot;
    if (auto shot = cdp_call(client, "Page.captureScreenshot", Json::object({{"format", "png"}})))
        if (auto data = text_member(*shot, "data"); shot->is_object() && shot->contains("data") && (*shot)["data"].is_string())
            screenshot = "data:image/png;base64," + data;

    std::string note = snapshot_note(elements.size(), passwords, iframe_count);
    session.url = url;
    session.title = title;
    session.viewportWidth = vw;
    session.viewportHeight = vh;
    session.screenshotDataUrl = screenshot;
    session.elements = elements;
    session.hasPasswordField = passwords > 0;
    session.iframeCount = iframe_count;
    session.markPoints = std::move(points);
    session.note = note;
    session.pageExcerpt = excerpt;

    BrowserSnapshot s;
    s.open = true;
    s.running = !session.browser.exited();
    s.visibleWindow = session.visibleWindow;
    s.url = url;
    s.title = title;
    s.screenshotDataUrl = std::move(screenshot);
    s.elements = std::move(elements);
    s.hasPasswordField = passwords > 0;
    s.iframeCount = iframe_count;
    s.viewportWidth = vw;
    s.viewportHeight = vh;
    s.note = std::move(note);
    s.pageExcerpt = std::move(excerpt);
    emit_browser_snapshot(s);
    return s;
}

}  // namespace tq::automation
