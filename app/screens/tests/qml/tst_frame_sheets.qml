import QtQuick
import QtQuick.Controls
import QtTest
import Veyra.Widgets

Item {
    id: top
    width: 1000
    height: 700

    Component {
        id: body
        Rectangle { objectName: "sheetContent"; implicitHeight: 120; color: "red" }
    }
    Component {
        id: stackComponent
        PageStack {
            anchors.fill: parent
            initialItem: Item { objectName: "home" }
        }
    }
    Component {
        id: plainSheet
        SideSheet {}
    }

    TestCase {
        name: "FrameSheets"
        when: windowShown

        property var results: []

        function init() { results = [] }
        function cleanup() { Sheets.viewWidth = -1 }

        function record(value) { results.push(value === undefined ? "none" : value) }
        function opened(sheet) {
            tryCompare(sheet, "opened", true)
            tryCompare(sheet, "routeValue", 1)
        }

        function test_showSheetByWidth() {
            Sheets.viewWidth = 600
            const bottom = Sheets.showSheet(top, "TUN", body, undefined, true, record)
            compare(bottom.objectName, "bottomSheet")
            tryCompare(bottom, "opened", true)
            verify(!findChild(bottom.contentItem, "sheetHeader"))  // no title on mobile
            bottom.closeWith(undefined)
            tryCompare(this, "results", ["none"])

            Sheets.viewWidth = 600.5
            const side = Sheets.showSheet(top, "TUN", body, undefined, true, record)
            compare(side.objectName, "sideSheet")
            opened(side)
            compare(side.sheetWidth, 320)
            const panel = findChild(side.contentItem, "sideSheetBody")
            compare(panel.x, top.width - 320)
            verify(findChild(side.contentItem, "sheetHeader"))
            verify(findChild(side.contentItem, "sheetContent"))
            mouseClick(findChild(side.contentItem, "routeCloseButton"))
            tryCompare(this, "results", ["none", "none"])

            const again = Sheets.showSheet(top, "TUN", body, 360, true, record)
            opened(again)
            compare(again.sheetWidth, 360)
            mouseClick(again.contentItem, 100, 300)  // the barrier
            tryCompare(this, "results", ["none", "none", "none"])
        }

        function test_showExtendPageByWidthAndFlags() {
            const stack = createTemporaryObject(stackComponent, top)
            const opener = findChild(stack, "home")
            verify(opener)

            Sheets.viewWidth = 420
            const route = Sheets.showExtendPage(opener, body, 360, false, "Logs", true, record)
            tryCompare(stack, "busy", false)
            compare(stack.depth, 2)
            const page = findChild(route, "routePage").item
            compare(page.title, "Logs")
            verify(findChild(page, "backButton").visible)
            mouseClick(findChild(page, "backButton"))
            tryCompare(stack, "depth", 1)
            tryCompare(this, "results", ["none"])

            Sheets.viewWidth = 1000
            const cases = [
                { implyLeading: false, blur: true, closeAction: true },
                { implyLeading: true, blur: false, closeAction: false },
            ]
            for (const c of cases) {
                const sheet = Sheets.showExtendPage(opener, body, undefined, c.implyLeading,
                                                    "Providers", c.blur, record)
                compare(sheet.objectName, "sideSheet")
                opened(sheet)
                compare(sheet.sheetWidth, 300)
                compare(sheet.barrierOpacity, 0.38)
                compare(sheet.blur, c.blur)
                compare(findChild(sheet.contentItem, "routeCloseButton") !== null, c.closeAction)
                sheet.closeWith(undefined)
                tryVerify(() => sheet.visible !== true)  // closed and gone
            }
        }

        function test_plainSideSheetDimsAndCuts() {
            const sheet = createTemporaryObject(plainSheet, top, { sheetWidth: 280 })
            sheet.open()
            opened(sheet)
            compare(sheet.barrierOpacity, 0.54)
            compare(findChild(sheet.contentItem, "sideSheetBody").x, top.width - 280)
            sheet.closeWith(undefined)
            tryVerify(() => sheet.visible !== true)  // closed and gone

            const wide = createTemporaryObject(plainSheet, top, { sheetWidth: top.width + 200 })
            wide.open()
            opened(wide)
            compare(findChild(wide.contentItem, "sideSheetBody").x, -200)  // cut at the left
            wide.closeWith(undefined)
        }
    }
}
