// The bypass list's editor row. While its editor is shown, the page frame above this row (none:
// nothing) carries the editor's Reset, the default patterns, in place of its own actions;
// `editorClosed` tells the page to put its own back.
import QtQuick
import Veyra.Widgets
import Veyra.Settings

ListItem {
    id: row
    objectName: "bypassDomainRow"
    signal editorClosed()
    title: Texts.bypassDomain
    subtitle: Texts.bypassDomainDesc
    delegate: OpenDelegate {
        page: editorPage
        title: Texts.bypassDomain
        maxWidth: 360
        blur: false
        implyLeading: true
    }
    Component {
        id: editorPage
        SettingListEditor {
            field: "network.bypassDomain"
            title: Texts.bypassDomain
            // Closing hides the editor at once; its sheet or route is destroyed later.
            property bool shown: false
            onVisibleChanged: {
                if (visible) shown = true
                else if (shown) {
                    shown = false
                    row.editorClosed()
                }
            }
            Component.onCompleted: {
                const frame = PageFrame.commonScaffoldStateOf(row)
                if (frame) frame.afterNextFrame(() => frame.setPageActions([resetBypass]))
            }
        }
    }
    Component {
        id: resetBypass
        ResetAction { objectName: "bypassResetAction"; reset: () => NetworkSettingActions.resetBypass() }
    }
}
