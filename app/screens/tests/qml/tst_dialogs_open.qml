import QtQuick
import QtQuick.Templates as T
import QtTest
import Veyra.Widgets
import "DialogsTestKit.js" as Kit

Item {
    id: root
    width: 600
    height: 500

    Component {
        id: page
        Rectangle { objectName: "openedPage"; color: "teal"; implicitHeight: 100 }
    }
    Column {
        width: 400
        ListItem {
            id: wideRow
            width: 400
            title: "Theme"
            delegate: OpenDelegate { page: page; title: "Theme"; maxWidth: 360 }
        }
        ListItem {
            id: plainWidthRow
            width: 400
            title: "Override"
            delegate: OpenDelegate { page: page; title: "Override" }
        }
    }

    TestCase {
        id: test
        name: "DialogsOpen"
        when: windowShown

        function item(name) { return Kit.find(T.Overlay.overlay, name) }
        function windowWidth(w) {
            root.Window.window.width = w
            tryCompare(root.Window.window, "width", w)
        }

        function test_mobileOpensInPlaceAndBackCloses() {
            windowWidth(600)
            mouseClick(wideRow)
            tryVerify(() => item("openedPage") !== null, 2000)
            verify(item("sideSheetBody") === null)
            compare(wideRow.opacity, 0)  // the row keeps its place, hidden
            tryVerify(() => item("backButton") !== null, 2000)
            tryVerify(() => item("containerSurface").width === root.Window.window.width, 2000)  // grown
            mouseClick(item("backButton"))
            tryVerify(() => item("openedPage") === null, 2000)
            compare(wideRow.opacity, 1)
        }

        function test_widerOpensASideSheetOfItsWidth_data() {
            return [
                { tag: "maxWidth 360", row: "wide", width: 360 },
                { tag: "no maxWidth: 300", row: "plain", width: 300 },
            ]
        }
        function test_widerOpensASideSheetOfItsWidth(data) {
            windowWidth(601)
            mouseClick(data.row === "wide" ? wideRow : plainWidthRow)
            tryVerify(() => item("sideSheetBody") !== null, 2000)
            tryVerify(() => item("openedPage") !== null, 2000)
            compare(item("sideSheetBody").width, data.width)
            mouseClick(root, 5, 5)  // the barrier
            tryVerify(() => item("sideSheetBody") === null, 2000)
        }
    }
}
