import QtQuick
import QtQuick.Controls
import QtTest
import Veyra.Widgets
import Veyra.Screens
import Veyra.TestKits
import QtQuick.Templates as T
import "DialogsTestKit.js" as Kit

Item {
    id: top
    width: 420
    height: 700

    Component {
        id: cardComponent
        DashboardCardView { width: 300 }
    }

    TestCase {
        name: "DashboardCards"
        when: windowShown

        function initTestCase() { DialogHost.registerWindow(top.Window.window) }
        function init() {
            DashboardKit.reset()
            CardsKit.setMode("rule")
            Sheets.viewWidth = -1
        }
        function cleanupTestCase() { DashboardKit.reset() }

        function find(item, name) {
            if (!item)
                return null
            if (item.objectName === name)
                return item
            for (let i = 0; i < item.children.length; ++i) {
                const found = find(item.children[i], name)
                if (found)
                    return found
            }
            return null
        }
        function card(view, width) {
            const c = createTemporaryObject(cardComponent, top, { view: view })
            if (width)
                c.width = width
            tryVerify(() => c.implicitHeight > 0)
            return c
        }
        function visibleIn(item, name) {
            const found = find(item, name)
            return found !== null && found.visible
        }

        function test_heights() {
            const heights = { NetworkSpeedCard: 134, OutboundModeCard: 184, TrafficUsageCard: 184,
                              NetworkDetectionCard: 84, TunCard: 84, SystemProxyCard: 84,
                              IntranetIpCard: 84, MemoryInfoCard: 184 }
            for (const view in heights) {
                verify(DashboardCards.views[view] !== undefined, view)
                compare(card(view).implicitHeight, heights[view], view)
            }
        }

        function test_speedFlipsWithTheProxy() {
            const c = card("NetworkSpeedCard")
            const flip = find(c, "networkSpeedCard")
            compare(flip.shown, 0)
            compare(find(c, "speedText").text, "0B↑   0B↓")
            DashboardKit.setRunTime(1000)
            tryCompare(flip, "shown", 1, 900)
            CardsKit.addSample(100, 200)
            CardsKit.addSample(1536, 0)
            compare(find(c, "speedText").text, "1.5KB↑   0B↓")
            const points = find(c, "speedLine").chartData
            compare(points[points.length - 1][0], 3)
            compare(points[points.length - 1][1], 1536)
            // The painter follows every new list, not just the first.
            tryVerify(() => find(c, "speedLine").points.length === 4)
            DashboardKit.setRunTime(null)
            tryCompare(flip, "shown", 0, 900)
        }

        function test_trafficDonutAndLegend() {
            CardsKit.setTotal(0, 0)
            const wide = card("TrafficUsageCard", 400)
            const donut = find(wide, "trafficDonut")
            compare(donut.chartData[0].value, donut.chartData[1].value)
            verify(visibleIn(wide, "trafficLegend"))
            const narrow = card("TrafficUsageCard", 150)
            verify(!visibleIn(narrow, "trafficLegend"))
            verify(visibleIn(narrow, "trafficDonut"))
            verify(visibleIn(narrow, "traffic_up"))
            CardsKit.setTotal(1536, 0)
            const up = find(narrow, "traffic_up")
            compare(find(up, "number").text, "1.5")
            compare(find(up, "unit").text, "KB")
        }

        function test_outboundRows() {
            const c = card("OutboundModeCard")
            const global = find(c, "mode_global")
            verify(global.delegate.groupValue === "rule")
            mouseClick(global)
            compare(CardsKit.mode(), "global")
            CardsKit.setMode("direct")
            compare(find(c, "mode_direct").delegate.groupValue, "direct")
        }

        function test_tunSwitchAndSheet() {
            const c = card("TunCard")
            const before = CardsKit.patchText()
            const toggle = find(c, "cardSwitch")
            verify(!toggle.checked)
            mouseClick(toggle)
            verify(CardsKit.tunEnable())
            const expected = before.replace("enable: false", "enable: true")
            compare(CardsKit.patchText(), expected)
            const tun = find(c, "tunCard")
            tun.press()
            verify(tun.sheet !== null)
            tryVerify(() => findChild(tun.sheet.contentItem, "tunSheet") !== null)
            const body = findChild(tun.sheet.contentItem, "tunSheet")
            verify(findChild(body, "tunRow") !== null)
            verify(findChild(body, "stackModeRow") !== null)
            compare(tun.sheetTitle, "TUN")
            tun.sheet.closeWith(undefined)
            tryCompare(tun.sheet, "opened", false)
            mouseClick(toggle)
        }

        function test_systemProxySheet() {
            const c = card("SystemProxyCard")
            const proxy = find(c, "systemProxyCard")
            const was = CardsKit.systemProxy()
            const before = CardsKit.networkText()
            mouseClick(find(c, "cardSwitch"))
            compare(CardsKit.systemProxy(), !was)
            compare(CardsKit.networkText(), before.replace("systemProxy: " + was,
                                                           "systemProxy: " + !was))
            proxy.press()
            tryVerify(() => findChild(proxy.sheet.contentItem, "systemProxySheet") !== null)
            const body = findChild(proxy.sheet.contentItem, "systemProxySheet")
            verify(findChild(body, "systemProxyRow") !== null)
            verify(findChild(body, "bypassDomainRow") !== null)
            compare(proxy.sheetTitle, Texts.systemProxy)
            proxy.sheet.closeWith(undefined)
            tryCompare(proxy.sheet, "opened", false)
            wait(400)
            mouseClick(find(c, "cardSwitch"))
        }

        function test_intranetStates() {
            CardsKit.setLocalIp(null)
            const c = card("IntranetIpCard", 120)
            tryVerify(() => visibleIn(c, "intranetRing"))
            CardsKit.setLocalIp("")
            tryVerify(() => find(c, "intranetNone") !== null && find(c, "intranetNone").text === "No network")
            CardsKit.setLocalIp("192.168.1.5")
            tryVerify(() => find(c, "intranetAddress") !== null)
            compare(find(c, "intranetAddress").text, "192.168.1.5")
            CardsKit.setLocalIp("fe80:0000:0000:0000:1234:5678:9abc:def0%enp3s0")
            tryVerify(() => find(c, "intranetAddress").text.startsWith("fe80"))
            verify(find(c, "intranetAddress").cut)
        }

        function test_detectionStates() {
            CardsKit.setDetection(true, "", "")
            const c = card("NetworkDetectionCard")
            tryVerify(() => visibleIn(c, "detectionRing"))
            verify(visibleIn(c, "detectionIcon"))
            CardsKit.setDetection(false, "", "")
            tryVerify(() => find(c, "detectionTimeout") !== null)
            compare(find(c, "detectionTimeout").text, "timeout")
            compare(find(c, "detectionTimeout").color, "#f44336")
            CardsKit.setDetection(false, "1.2.3.4", "us")
            tryVerify(() => find(c, "detectionIp") !== null)
            compare(find(c, "detectionIp").text, "1.2.3.4")
            compare(find(c, "detectionFlag").text, "🇺🇸")
            verify(!find(c, "detectionIcon").visible)
            const info = find(c, "detectionInfo")
            mouseClick(info)
            tryVerify(() => Kit.find(T.Overlay.overlay, "confirmButton") !== null, 2000)
            compare(Kit.find(T.Overlay.overlay, "dialogTitle").text, "tip")
            verify(Kit.find(T.Overlay.overlay, "cancelButton") === null)
            compare(Kit.find(T.Overlay.overlay, "messageText").text,
                    "Relying on third-party api is for reference only")
            tryVerify(() => Kit.find(T.Overlay.overlay, "dialogBarrier").opacity === 1, 2000)
            mouseClick(Kit.find(T.Overlay.overlay, "confirmButton"))
            tryVerify(() => Kit.find(T.Overlay.overlay, "dialogTitle") === null, 2000)
            CardsKit.setDetection(true, "", "")
        }
    }
}
