"""The HTML pages: the device page where a sign-in is approved, and report pages.

Pages are Chinese unless the language tag asks for English. Every value that
comes from a request or a stored report is HTML-escaped. No external
resources: the style sheet is inline.
"""

import json
from html import escape

TEXTS = {
    "zh": {
        "html_lang": "zh-CN",
        "device_title": "授权设备登录",
        "device_intro": "命令行工具正在请求登录您的账户。请确认终端中显示的代码与下面的代码一致。",
        "user_code": "用户代码",
        "approve": "授权登录",
        "approved_title": "已授权",
        "approved_text": "登录已授权，请回到终端继续。",
        "unknown_title": "无效的设备码",
        "unknown_text": "找不到这个设备码。请重新运行命令行工具以获取新的设备码。",
        "expired_title": "设备码已过期",
        "expired_text": "这个设备码已过期。请重新运行命令行工具以获取新的设备码。",
        "forged_title": "表单已失效",
        "forged_text": "这个表单已失效，请重新打开授权页面。",
        "report_title": "NAT 检测报告",
        "report_missing_title": "报告不存在",
        "report_missing_text": "找不到这份报告。",
        "not_found_title": "页面不存在",
        "not_found_text": "找不到这个页面。",
        "nat_type": "NAT 类型",
        "nat_level": "NAT 等级",
        "mapping": "映射行为",
        "filtering": "过滤行为",
        "public_ip": "公网 IP",
        "duration": "检测耗时",
        "client_os": "客户端系统",
        "report_code": "报告编号",
        "created": "检测时间",
        "raw_data": "原始数据",
    },
    "en": {
        "html_lang": "en-US",
        "device_title": "Authorize device sign-in",
        "device_intro": "The command-line tool asks to sign in to your account. Check that the code shown in the terminal matches the code below.",
        "user_code": "User code",
        "approve": "Approve sign-in",
        "approved_title": "Approved",
        "approved_text": "The sign-in is approved. Return to the terminal to go on.",
        "unknown_title": "Unknown device code",
        "unknown_text": "This device code is not known. Run the command-line tool again to get a new one.",
        "expired_title": "Device code expired",
        "expired_text": "This device code has expired. Run the command-line tool again to get a new one.",
        "forged_title": "Form no longer valid",
        "forged_text": "This form is no longer valid. Open the authorization page again.",
        "report_title": "NAT test report",
        "report_missing_title": "No such report",
        "report_missing_text": "This report does not exist.",
        "not_found_title": "Page not found",
        "not_found_text": "There is no page at this address.",
        "nat_type": "NAT type",
        "nat_level": "NAT level",
        "mapping": "Mapping behaviour",
        "filtering": "Filtering behaviour",
        "public_ip": "Public IP",
        "duration": "Duration",
        "client_os": "Client OS",
        "report_code": "Report code",
        "created": "Tested at",
        "raw_data": "Raw data",
    },
}

STYLE = """
body { font-family: system-ui, "Noto Sans CJK SC", sans-serif; background: #f3f5f8;
       color: #1d2330; margin: 0; padding: 3rem 1rem; }
main { max-width: 36rem; margin: 0 auto; background: #fff; border-radius: 10px;
       box-shadow: 0 2px 10px rgba(0, 0, 0, .08); padding: 2rem; }
h1 { font-size: 1.4rem; margin: 0 0 1rem; }
p { line-height: 1.5; }
.code { font: 600 2rem ui-monospace, monospace; letter-spacing: .15em; text-align: center;
        background: #eef2f9; border-radius: 8px; padding: .8rem; margin: 1rem 0; }
button { display: block; width: 100%; font-size: 1.05rem; padding: .8rem; border: 0;
         border-radius: 8px; background: #2f6fde; color: #fff; cursor: pointer; }
button:hover { background: #245bbb; }
table { width: 100%; border-collapse: collapse; margin: 1rem 0; }
th, td { text-align: left; padding: .45rem .3rem; border-bottom: 1px solid #e3e7ee; }
th { width: 40%; color: #566074; font-weight: 500; }
pre { background: #f6f8fa; border-radius: 6px; padding: .8rem; overflow-x: auto;
      white-space: pre-wrap; word-break: break-all; font-size: .85rem; }
"""

LEVEL_NAMES = {1: "NAT1", 2: "NAT2", 3: "NAT3", 4: "NAT4"}


def language(tag):
    """"en" for an English tag ("en-US", "en"), else "zh"."""
    tag = (tag or "").strip().lower()
    return "en" if tag == "en" or tag.startswith("en-") else "zh"


def _page(lang, title, body_html):
    t = TEXTS[lang]
    return ('<!DOCTYPE html>\n<html lang="%s"><head><meta charset="utf-8">'
            '<meta name="viewport" content="width=device-width, initial-scale=1">'
            "<title>%s</title><style>%s</style></head>"
            "<body><main><h1>%s</h1>%s</main></body></html>\n"
            % (t["html_lang"], escape(title), STYLE, escape(title), body_html)).encode("utf-8")


def device_page(lang, user_code, device_code, nonce):
    t = TEXTS[lang]
    form = ('<form method="post" action="/device/approve">'
            '<input type="hidden" name="code" value="%s">'
            '<input type="hidden" name="lang" value="%s">'
            '<input type="hidden" name="form_token" value="%s">'
            '<button type="submit">%s</button></form>'
            % (escape(device_code), escape(t["html_lang"]), escape(nonce), escape(t["approve"])))
    body = ("<p>%s</p><p>%s:</p><div class=\"code\">%s</div>%s"
            % (escape(t["device_intro"]), escape(t["user_code"]), escape(user_code), form))
    return _page(lang, t["device_title"], body)


def message_page(lang, kind):
    """A page with one sentence: kind is "approved", "unknown", "expired", "forged",
    "report_missing" or "not_found"."""
    t = TEXTS[lang]
    return _page(lang, t[kind + "_title"], "<p>%s</p>" % escape(t[kind + "_text"]))


def report_page(lang, code, created_at_text, fields):
    t = TEXTS[lang]
    level = fields["nat_level"]
    rows = [
        (t["report_code"], code),
        (t["nat_type"], fields["nat_type"]),
        (t["nat_level"], "%s (%d)" % (LEVEL_NAMES.get(level, "Unknown"), level)),
        (t["mapping"], fields["mapping_behavior"]),
        (t["filtering"], fields["filtering_behavior"]),
        (t["public_ip"], fields["public_ip"]),
        (t["duration"], "%d ms" % fields["duration_ms"]),
        (t["client_os"], fields["client_os"]),
        (t["created"], created_at_text),
    ]
    table = "".join("<tr><th>%s</th><td>%s</td></tr>" % (escape(label), escape(str(value)))
                    for label, value in rows)
    body = "<table>%s</table><h2>%s</h2><pre>%s</pre>" % (
        table, escape(t["raw_data"]), escape(_pretty_json(fields["raw_data"])))
    return _page(lang, t["report_title"], body)


def _pretty_json(text):
    # Stored reports were checked to hold a JSON object; shown indented.
    return json.dumps(json.loads(text), indent=2, ensure_ascii=False)
