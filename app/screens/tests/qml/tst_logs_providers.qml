import QtQuick
import QtTest
import Veyra.Widgets
import Veyra.Screens

Item {
    id: top
    width: 1000
    height: 700

    Component {
        id: stackComponent
        PageStack {
            anchors.fill: parent
            initialItem: Item { objectName: "home" }
        }
    }

    TestCase {
        name: "LogsProviders"
        when: windowShown

        // Opened by name as an extend page: the update-all action lands in the panel's frame.
        function test_openedAsAnExtendPageInstallsUpdateAll() {
            const stack = createTemporaryObject(stackComponent, top)
            const opener = findChild(stack, "home")
            Sheets.viewWidth = 1000
            const page = Qt.createComponent("qrc:/qt/qml/Veyra/Screens/ProvidersPage.qml")
            compare(page.status, Component.Ready, page.errorString())
            const sheet = Sheets.showExtendPage(opener, page, 360, false, "Providers", true)
            tryVerify(() => findChild(sheet.contentItem, "providersPage") !== null)
            const body = findChild(sheet.contentItem, "providersPage")
            const frame = PageFrame.commonScaffoldStateOf(body)
            verify(frame)
            tryCompare(frame.actions, "length", 1)
            compare(body.providers.entries.length, 0)
            sheet.closeWith(undefined)
            Sheets.viewWidth = -1
        }
    }
}
