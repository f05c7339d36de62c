// The first home page: the subscription card over the user's card grid in a scroll view, and,
// each time the page becomes current, its title-bar actions (official site, Add while editing
// with cards to add, the edit toggle) and the start button as the floating button.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets
import Veyra.Screens

CommonScaffold {
    id: page
    objectName: "dashboardPage"
    title: Texts.dashboard
    property alias pageModel: dashboard
    readonly property QtObject gridState: dashboard.grid

    DashboardPageModel {
        id: dashboard
        onBecameCurrent: page.installParts()
    }
    Component.onCompleted: dashboard.viewReady()

    function installParts() {
        scaffoldState.installPageParts([officialSiteAction, addAction, editAction], startButton,
                                       null, null)
    }
    function openAddSheet() {
        if (!gridState.isEditing)
            return null
        return Sheets.showSheet(page, Texts.add, addSheetBody, 360)
    }

    // The account's official-site button; empty until the account lands.
    Component {
        id: officialSiteAction
        Item { objectName: "officialSiteAction" }
    }
    Component {
        id: addAction
        Item {
            implicitWidth: 48
            implicitHeight: 48
            FrameIconButton {
                objectName: "addAction"
                anchors.fill: parent
                visible: page.gridState.showAdd
                glyph: Icons.glyph(0xE04F)
                accessibleName: Texts.add
                onClicked: page.openAddSheet()
            }
        }
    }
    Component {
        id: editAction
        FrameIconButton {
            objectName: "editAction"
            glyph: page.gridState.isEditing ? Icons.glyph(0xE550) : Icons.glyph(0xE21A)
            accessibleName: page.gridState.isEditing ? Texts.save : Texts.edit
            onClicked: page.gridState.isEditing = !page.gridState.isEditing
        }
    }
    Component {
        id: startButton
        StartButton { model: page.pageModel.startButton }
    }
    Component {
        id: addSheetBody
        GridAddPanel {
            implicitWidth: 360
            implicitHeight: Math.max(contentHeight, 120)
            items: page.pageModel.addable
            onAdded: index => page.pageModel.add(index)
        }
    }

    Flickable {
        id: scroll
        objectName: "dashboardScroll"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.height + 88
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: CommonScrollBar {}

        Column {
            id: column
            x: 16
            width: scroll.width - 32
            spacing: 0
            SuperGrid {
                objectName: "subscriptionGrid"
                width: parent.width
                height: implicitHeight
                columns: dashboard.columns
                tiles: [{ view: "SubscriptionCard", crossAxisCellCount: dashboard.columns, mainAxisCellCount: null }]
            }
            Item { width: 1; height: 16 }
            SuperGrid {
                id: cardGrid
                objectName: "cardGrid"
                width: parent.width
                height: implicitHeight
                columns: dashboard.columns
                tiles: dashboard.tiles
                pageModel: dashboard
                scrollView: scroll
            }
        }
    }
}
