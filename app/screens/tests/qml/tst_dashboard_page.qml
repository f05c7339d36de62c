import QtQuick
import QtQuick.Controls
import QtTest
import Veyra.Widgets
import Veyra.Screens
import Veyra.TestKits

Item {
    id: top
    width: 1200
    height: 700

    Component {
        id: pageComponent
        DashboardPage { anchors.fill: parent }
    }

    TestCase {
        name: "DashboardPage"
        when: windowShown

        function cleanupTestCase() { DashboardKit.reset() }
        function init() {
            DashboardKit.reset()
            Sheets.viewWidth = -1
        }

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
        function views(grid) {
            return grid.tiles.map(t => t.view)
        }
        function makePage() {
            const page = createTemporaryObject(pageComponent, top)
            tryVerify(() => find(page, "editAction") !== null)
            return page
        }

        function test_freshSettingsAndTheAddSheet() {
            DashboardKit.setViewWidth(1200)
            const page = makePage()
            const grid = find(page, "cardGrid")
            compare(views(grid), ["NetworkSpeedCard", "SystemProxyCard", "TunCard", "OutboundModeCard",
                                  "NetworkDetectionCard", "TrafficUsageCard", "IntranetIpCard"])
            // 1200 wide: 16 columns; the speed card spans 8 of them.
            compare(grid.columns, 16)
            const speed = find(grid, "tile_NetworkSpeedCard")
            compare(speed.width, (grid.width + 16) / 16 * 8 - 16)
            compare(speed.height, 134)

            const add = find(page, "addAction")
            verify(!add.visible)  // not editing
            mouseClick(find(page, "editAction"))
            tryCompare(add, "visible", true)
            compare(page.pageModel.addable.map(t => t.view), ["MemoryInfoCard"])

            mouseClick(add)
            const sheet = findChild(top.Window.window.contentItem, "sideSheet")
            verify(sheet)
            tryCompare(sheet, "opened", true)
            compare(sheet.sheetWidth, 360)
            compare(sheet.label, "Add")
            const panel = findChild(sheet.contentItem, "gridAddPanel")
            verify(panel)
            tryVerify(() => findChild(panel, "tile_MemoryInfoCard") !== null)
            mouseClick(findChild(findChild(panel, "tile_MemoryInfoCard"), "addButton"))
            // Appended; the sheet stays open and the card leaves it.
            tryCompare(grid.tiles, "length", 8)
            compare(grid.tiles[7].view, "MemoryInfoCard")
            compare(panel.items.length, 0)
            verify(sheet.opened)
            // Every offered card shown: Add hidden even in edit mode.
            tryCompare(add, "visible", false)
            verify(page.gridState.isEditing)
            sheet.closeWith(undefined)
            tryVerify(() => findChild(top.Window.window.contentItem, "sideSheet") === null)
        }

        function test_removeThenLeaveEditModeSaves() {
            const page = makePage()
            const grid = find(page, "cardGrid")
            const edit = find(page, "editAction")
            mouseClick(edit)
            tryCompare(page.gridState, "isEditing", true)
            const tun = find(grid, "tile_TunCard")
            mouseClick(find(tun, "removeButton"))
            tryCompare(grid.tiles, "length", 6)
            verify(views(grid).indexOf("TunCard") < 0)
            mouseClick(edit)
            tryCompare(page.gridState, "isEditing", false)
            tryVerify(() => DashboardKit.dashboardWidgets().indexOf("tunButton") < 0, 3000)
            compare(DashboardKit.dashboardWidgets().length, 6)
        }

        // Four one-row cards; the first dragged onto the fourth.
        function test_dragOntoTheFourthCard_data() {
            return [
                { tag: "held 600 ms", hold: 700,
                  order: ["SystemProxyCard", "IntranetIpCard", "NetworkDetectionCard", "TunCard"] },
                { tag: "released at once", hold: 0,
                  order: ["TunCard", "SystemProxyCard", "IntranetIpCard", "NetworkDetectionCard"] },
            ]
        }
        function test_dragOntoTheFourthCard(data) {
            DashboardKit.setDashboardWidgets(["tunButton", "systemProxyButton", "intranetIp",
                                              "networkDetection"])
            const page = makePage()
            const grid = find(page, "cardGrid")
            mouseClick(find(page, "editAction"))
            tryCompare(page.gridState, "isEditing", true)
            const first = find(grid, "tile_TunCard")
            const fourth = find(grid, "tile_NetworkDetectionCard")
            const from = first.mapToItem(grid, first.width / 2, first.height / 2)
            const to = fourth.mapToItem(grid, fourth.width / 2, fourth.height / 2)
            mousePress(grid, from.x, from.y)
            mouseMove(grid, from.x + 10, from.y)
            mouseMove(grid, to.x, to.y)
            if (data.hold > 0) {
                // The others move one place toward the start before the release.
                const second = find(grid, "tile_SystemProxyCard")
                tryCompare(second, "x", 0, 2000)
            }
            mouseRelease(grid, to.x, to.y)
            tryCompare(page.gridState, "draggedIndex", -1, 3000)
            compare(views(grid), data.order)
        }

        function test_dragNearTheBottomEdgeScrolls() {
            top.height = 300
            const page = makePage()
            const scroll = find(page, "dashboardScroll")
            const grid = find(page, "cardGrid")
            mouseClick(find(page, "editAction"))
            tryCompare(page.gridState, "isEditing", true)
            verify(scroll.contentHeight > scroll.height)
            compare(scroll.contentY, 0)
            const tun = find(grid, "tile_SystemProxyCard")
            const start = tun.mapToItem(scroll, tun.width / 2, tun.height / 2)
            mousePress(scroll, start.x, start.y)
            mouseMove(scroll, start.x, start.y + 5)
            compare(page.gridState.draggedIndex, 1)
            // Held near the bottom edge: the view keeps scrolling without more moves.
            mouseMove(scroll, start.x, scroll.height - 10)
            tryVerify(() => scroll.contentY > 60, 3000)
            mouseRelease(scroll, start.x, scroll.height - 10)
            tryCompare(page.gridState, "isDropping", false, 3000)
            tryCompare(page.gridState, "draggedIndex", -1)
            top.height = 700
        }
    }
}
