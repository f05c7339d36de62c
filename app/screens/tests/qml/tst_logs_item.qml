import QtQuick
import QtTest
import Veyra.Widgets
import Veyra.Screens

Item {
    id: top
    width: 420
    height: 700

    Component {
        id: itemComponent
        LogItem { width: 400; height: 120 }
    }
    Component {
        id: frameComponent
        CommonScaffold { anchors.fill: parent; title: "Logs" }
    }

    TestCase {
        name: "LogsItem"
        when: windowShown

        function test_noPayloadStillShowsTimeAndChip() {
            const item = createTemporaryObject(itemComponent, top,
                                               { payload: "", time: "2024-05-01 09:30:05.123", level: "info" })
            compare(findChild(item, "logPayload").text, "")
            compare(findChild(item, "logTime").text, "2024-05-01 09:30:05.123")
            const chip = findChild(item, "logLevelChip")
            verify(chip.visible)
            compare(chip.label, "info")
        }

        function test_tappingTheLevelTwiceAddsOneKeyword() {
            const frame = createTemporaryObject(frameComponent, top)
            const state = frame.scaffoldState
            const item = createTemporaryObject(itemComponent, frame.contentItem || frame, {
                payload: "x", time: "t", level: "info",
                levelAction: name => state.addPageKeyword(name)
            })
            const chip = findChild(item, "logLevelChip")
            mouseClick(chip)
            mouseClick(chip)
            compare(state.keywords, ["info"])
        }
    }
}
