import QtQuick
import QtQuick.Templates as T
import QtTest
import Veyra.Widgets
import Veyra.Screens
import Veyra.TestKits
import "DialogsTestKit.js" as Kit

Item {
    id: root
    width: 1000
    height: 800

    Component { id: toolsPage; ToolsPage { width: root.width; height: root.height } }
    Component { id: overridePage; OverridePage { width: root.width; height: root.height } }
    Component { id: sitesPage; CommonSitesPage { width: root.width; height: root.height } }

    TestCase {
        id: test
        name: "ToolsPages"
        when: windowShown
        property var page: null

        function initTestCase() { DialogHost.registerWindow(root.Window.window) }
        function cleanup() {
            if (page) page.destroy()
            page = null
            const sheet = find("sideSheetBody")
            if (sheet) { mouseClick(root, 5, 5); tryVerify(() => find("sideSheetBody") === null, 2000) }
            ToolsKit.reset()
            ToolsKit.setOpenLogs(true)
        }
        function find(name) {
            return Kit.find(root.Window.window.contentItem, name) || Kit.find(T.Overlay.overlay, name)
        }
        function show(component, width) {
            root.Window.window.width = width
            tryCompare(root.Window.window, "width", width)
            root.width = width
            DashboardKit.setViewWidth(width)
            page = createTemporaryObject(component, root)
            verify(page)
            waitForRendering(page)
            return page
        }

        function test_moreSectionByWidthAndOpenLogs_data() {
            return [
                { tag: "1000, openLogs on: none", width: 1000, openLogs: true, more: false },
                { tag: "420, openLogs on: logs", width: 420, openLogs: true, more: true },
                { tag: "420, openLogs off: none", width: 420, openLogs: false, more: false },
                { tag: "1000, openLogs off: none", width: 1000, openLogs: false, more: false },
            ]
        }
        function test_moreSectionByWidthAndOpenLogs(data) {
            ToolsKit.setOpenLogs(data.openLogs)
            show(toolsPage, data.width)
            compare(find("moreSection") !== null, data.more)
            compare(find("moreItem_logs") !== null, data.more)
        }

        function test_widthNarrowedShowsTheMoreSection() {
            show(toolsPage, 1000)
            verify(find("moreSection") === null)
            DashboardKit.setViewWidth(420)
            tryVerify(() => find("moreItem_logs") !== null, 2000)
        }

        function test_moreLogsOpensTheLogsPage() {
            show(toolsPage, 420)
            mouseClick(find("moreItem_logs"))
            tryVerify(() => find("logsPage") !== null, 2000)
            verify(find("sideSheetBody") === null)  // in place at mobile width
            let back = null
            for (let up = find("logsPage"); up && !back; up = up.parent) back = Kit.find(up, "backButton")
            verify(back)
            tryVerify(() => back.visible, 2000)
            mouseClick(back)
            tryVerify(() => find("logsPage") === null, 2000)
        }

        function test_settingsSheetsOpenAtTheirWidths_data() {
            return [
                { tag: "theme", row: "themeItem", width: 360, body: "themePage" },
                { tag: "override", row: "overrideItem", width: 300, body: "overridePage" },
                { tag: "application", row: "applicationItem", width: 300, body: "applicationSettingPage" },
            ]
        }
        function test_settingsSheetsOpenAtTheirWidths(data) {
            show(toolsPage, 1000)
            mouseClick(find(data.row))
            tryVerify(() => find("sideSheetBody") !== null, 2000)
            tryVerify(() => find(data.body) !== null, 2000)
            compare(find("sideSheetBody").width, data.width)
            verify(find("sideSheetBlur") !== null)       // blur on
            verify(find("routeCloseButton") !== null)    // implyLeading off
        }

        function test_signOutRunsTheLogoutOnlyWhenConfirmed() {
            show(toolsPage, 1000)
            mouseClick(find("signOutItem"))
            tryVerify(() => find("dialogTitle") !== null, 2000)
            compare(find("dialogTitle").text, Texts.tip)
            compare(find("messageText").text, "确定退出当前账号吗？")
            verify(find("cancelButton") === null)
            tryVerify(() => find("dialogBarrier").opacity === 1, 2000)
            mouseClick(root, 4, 4)  // outside the dialog
            tryVerify(() => find("dialogTitle") === null, 2000)
            compare(ToolsKit.logouts, 0)
            mouseClick(find("signOutItem"))
            tryVerify(() => find("confirmButton") !== null, 2000)
            tryVerify(() => find("dialogBarrier").opacity === 1, 2000)
            mouseClick(find("confirmButton"))
            tryVerify(() => find("dialogTitle") === null, 2000)
            compare(ToolsKit.logouts, 1)
        }

        function test_overrideRowsOpenTheirPages_data() {
            return [
                { tag: "network", row: "networkItem", body: "networkSettingPage", close: false },
                { tag: "general", row: "generalItem", body: "generalSettingPage", close: true },
                { tag: "dns", row: "dnsItem", body: "dnsSettingPage", close: false },
            ]
        }
        function test_overrideRowsOpenTheirPages(data) {
            show(overridePage, 1000)
            mouseClick(find(data.row))
            tryVerify(() => find(data.body) !== null, 2000)
            compare(find("sideSheetBody").width, 360)
            verify(find("sideSheetBlur") === null)       // blur off
            compare(find("routeCloseButton") !== null, data.close)
        }

        function test_generalListsTheThirteenRowsInOrder() {
            show(overridePage, 1000)
            mouseClick(find("generalItem"))
            tryVerify(() => find("generalSettingPage") !== null, 2000)
            const names = ["logLevelItem", "uaItem", "keepAliveItem", "testUrlItem", "proxyPortItem",
                           "hostsRow", "ipv6Item", "allowLanItem", "unifiedDelayItem", "findProcessItem",
                           "tcpConcurrentItem", "geoLowMemoryItem", "externalControllerItem"]
            const general = find("generalSettingPage")
            tryVerify(() => Kit.find(general, "externalControllerItem") !== null
                            && Kit.find(general, "externalControllerItem").y > 0, 2000)
            let lastY = -1
            for (const name of names) {
                const row = Kit.find(general, name)
                verify(row !== null, name)
                const y = row.mapToItem(general.contentItem, 0, 0).y
                verify(y > lastY, name)
                lastY = y
            }
        }

        function test_sitesWithTheOfficialSiteOff() {
            ToolsKit.setOfficialSite("https://panel.example/", false)
            show(sitesPage, 420)
            compare(Kit.findAll(page, "siteTitle").length, 9)
            compare(Kit.find(find("siteTile_0"), "siteTitle").text, "YouTube")
        }

        function test_sitesBeforeLoadingAndASiteTap() {
            show(sitesPage, 420)
            compare(Kit.findAll(page, "siteTitle").length, 10)
            const official = find("siteTile_0")
            compare(Kit.find(official, "siteTitle").text, "官方网站")
            mouseClick(official)
            compare(ToolsKit.opened.length, 0)
            mouseClick(find("siteTile_1"))
            compare(ToolsKit.opened, ["https://www.youtube.com"])
            // 2 columns 12 apart, tiles 2.5:1.
            const a = find("siteTile_0"), b = find("siteTile_1")
            compare(b.x - a.x - a.width, 12)
            fuzzyCompare(a.width / a.height, 2.5, 0.01)
        }

        function test_sitesWithTheOfficialSiteLoaded() {
            ToolsKit.setOfficialSite("https://panel.example/", true)
            show(sitesPage, 420)
            mouseClick(find("siteTile_0"))
            compare(ToolsKit.opened, ["https://panel.example/"])
        }
    }
}
