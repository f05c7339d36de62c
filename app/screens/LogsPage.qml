// The logs page: the passing log lines, newest at the top, with row heights from the model;
// "No logs" without any. While current it installs the export action, the search handler and
// the keyword handler on its frame; the list's offset is remembered for the next opening.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets
import Veyra.Screens

Item {
    id: page
    objectName: "logsPage"
    Accessible.role: Accessible.Pane
    Accessible.name: Texts.logs || "Logs"

    readonly property LogsPageModel logs: LogsPageModel {}
    // The frame around the page, looked up when used (it is made around the page).
    function frame() { return PageFrame.commonScaffoldStateOf(page) }

    function exportLogs() {
        const f = frame()
        if (f) logs.exportLogs(f)
    }
    function install() {
        const f = frame()
        if (!f) return
        f.installPageParts([exportAction], null,
                               text => { logs.query = text },
                               keywords => { logs.keywords = keywords })
    }
    Component.onCompleted: Qt.callLater(() => { if (logs.current) install() })
    Connections {
        target: page.logs
        function onCurrentChanged() { if (page.logs.current) page.install() }
    }

    Component {
        id: exportAction
        FrameIconButton {
            objectName: "exportLogsButton"
            glyph: Icons.glyph(0xF05B)
            accessibleName: Texts.exportLogs || "Export logs"
            onClicked: page.exportLogs()
        }
    }

    onWidthChanged: logs.listWidth = width - 40
    Component.onDestruction: list.remembering = false

    EmptyPlaceholder {
        objectName: "logsEmpty"
        anchors.fill: parent
        visible: page.logs.empty
        text: Texts.nullLogsDesc || "No logs"
    }

    ListView {
        id: list
        objectName: "logsList"
        visible: !page.logs.empty
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: Math.min(page.logs.totalHeight, parent.height)
        clip: true
        verticalLayoutDirection: ListView.BottomToTop
        boundsBehavior: Flickable.StopAtBounds
        model: page.logs.model
        reuseItems: true
        property bool remembering: false
        // Offsets counted from the oldest end (the bottom of a bottom-to-top list).
        readonly property real fromOldest: Math.max(0, (originY + contentHeight - height) - contentY)
        function place() {
            forceLayout()
            const wanted = page.logs.initialOffset
            const top = originY
            const bottom = originY + contentHeight - height
            contentY = wanted < 0 ? top : Math.max(top, bottom - wanted)
            kept = fromOldest
            remembering = true
        }
        Component.onCompleted: Qt.callLater(place)
        function restore() {
            forceLayout()
            const bottom = originY + contentHeight - height
            contentY = Math.max(originY, bottom - kept)
        }
        property real kept: 0
        onContentYChanged: {
            if (!remembering || !(moving || scrollBar.pressed)) return
            kept = fromOldest
            page.logs.rememberedOffset = kept
        }
        Connections {
            target: page.logs.model
            // A new filter rebuilds the rows: the offset from the oldest end stays.
            function onModelReset() {
                list.remembering = false
                Qt.callLater(() => { list.restore(); list.remembering = true })
            }
        }
        onMovementEnded: {
            if (!remembering) return
            kept = fromOldest
            page.logs.rememberedOffset = kept
        }
        ScrollBar.vertical: CommonScrollBar { id: scrollBar }

        delegate: LogItem {
            required property string payload
            required property string time
            required property string level
            required property real rowHeight
            width: ListView.view.width
            height: rowHeight
            levelAction: name => {
                const f = page.frame()
                if (f) f.addPageKeyword(name)
            }
        }
    }
}
